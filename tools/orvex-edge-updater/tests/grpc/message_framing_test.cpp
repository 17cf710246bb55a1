/*
 * Checks how gRPC messages are cut out of a request body and how replies are framed. A body is fed
 * to a MessageReader in pieces; each add answers that more is needed, or gives the message or a
 * refusal status, and end_of_body gives the status for a body that stopped early. The last tests
 * cover the opposite direction, the frame prefix and the percent-encoding of status messages.
 */
#include "grpc/message_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace orvex::grpc {
namespace {

std::string prefix(unsigned char flag, std::uint32_t length) {
  std::string out(1, static_cast<char>(flag));
  // Writes the highest byte first: a length of 0x010203 becomes 00 01 02 03 after the flag.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  return out;
}

// Feeds `body` one byte at a time, as the smallest DATA frames would.
MessageReader::Step feed_bytewise(MessageReader& reader, const std::string& body) {
  // An empty body never reaches add, so the result must already be NeedMore.
  MessageReader::Step step = MessageReader::NeedMore{};
  for (char c : body) {
    step = reader.add(std::string(1, c));
    // Stops at the first outcome so that a later add cannot overwrite it. With "abc" that is at
    // the 'c', and the bytes behind it are not fed.
    if (!std::holds_alternative<MessageReader::NeedMore>(step)) break;
  }
  return step;
}

TEST(MessageReader, MessageAcrossChunksAndBytesAfterItIgnored) {
  MessageReader reader;
  const auto step = feed_bytewise(reader, prefix(0, 3) + "abc" + "trailing");
  ASSERT_TRUE(std::holds_alternative<std::string>(step));
  EXPECT_EQ(std::get<std::string>(step), "abc");
  EXPECT_TRUE(std::holds_alternative<MessageReader::NeedMore>(reader.add("more")));
}

TEST(MessageReader, EmptyMessageIsAMessage) {
  MessageReader reader;
  // With length 0 the fifth prefix byte completes the message, so waiting for payload here would
  // stall the call.
  const auto step = reader.add(prefix(0, 0));
  ASSERT_TRUE(std::holds_alternative<std::string>(step));
  EXPECT_EQ(std::get<std::string>(step), "");
}

TEST(MessageReader, RefusalsFromThePrefixAlone) {
  struct Case {
    std::string prefix;
    StatusCode code;
    std::string message;
  };
  // No payload follows these prefixes, so the refusal must come by the fifth byte, before anything
  // is buffered. 4194305 is the smallest length over the limit, and 0xffffffff shows that the
  // length is read as unsigned.
  const Case cases[] = {
      {prefix(1, 3), StatusCode::internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {prefix(2, 3), StatusCode::internal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1)"},
      {prefix(0, 4194305), StatusCode::out_of_range,
       "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {prefix(0, 0xffffffff), StatusCode::out_of_range,
       "Error, message length too large: found 4294967295 bytes, the limit is: 4194304 bytes"},
  };
  for (const auto& c : cases) {
    MessageReader reader;
    const auto step = feed_bytewise(reader, c.prefix);
    ASSERT_TRUE(std::holds_alternative<GrpcStatus>(step)) << c.message;
    EXPECT_EQ(std::get<GrpcStatus>(step).code, c.code);
    EXPECT_EQ(std::get<GrpcStatus>(step).message, c.message);
  }
}

TEST(MessageReader, LimitItselfIsAccepted) {
  MessageReader reader;
  EXPECT_TRUE(std::holds_alternative<MessageReader::NeedMore>(reader.add(prefix(0, 4194304))));
  const auto step = reader.add(std::string(4194304, 'x'));
  ASSERT_TRUE(std::holds_alternative<std::string>(step));
  EXPECT_EQ(std::get<std::string>(step).size(), 4194304u);
}

TEST(MessageReader, EndOfBodyBeforeOrInsideAMessage) {
  // The bodies end before the prefix, inside it, right after it and inside the payload. The lone
  // zero byte needs the counted constructor, because a "\0" literal would convert to an empty
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Missing request message."},
      {std::string(1, '\0'), "Unexpected EOF decoding stream."},
      {prefix(0, 3), "Unexpected EOF decoding stream."},
      {prefix(0, 3) + "ab", "Unexpected EOF decoding stream."},
  };
  for (const auto& [body, message] : cases) {
    MessageReader reader;
    EXPECT_TRUE(std::holds_alternative<MessageReader::NeedMore>(feed_bytewise(reader, body)));
    EXPECT_EQ(reader.end_of_body().code, StatusCode::internal);
    EXPECT_EQ(reader.end_of_body().message, message) << body.size();
  }
}

TEST(FrameMessage, PrefixesFlagAndBigEndianLength) {
  EXPECT_EQ(frame_message(""), prefix(0, 0));
  // The three length bytes differ, so a wrong byte order would show.
  EXPECT_EQ(frame_message(std::string(0x010203, 'z')), prefix(0, 0x010203) + std::string(0x010203, 'z'));
}

TEST(PercentEncoding, OnlyVisibleAsciiOtherThanPercentStays) {
  EXPECT_EQ(percent_encode_grpc_message("Content is compressed with `gzip` which isn't supported"),
            "Content is compressed with `gzip` which isn't supported");
  // Space and ~ are the two ends of the range that stays; tab, line feed and DEL lie just outside
  // it.
  EXPECT_EQ(percent_encode_grpc_message("100% \t\n~\x7f"), "100%25 %09%0A~%7F");
  EXPECT_EQ(percent_encode_grpc_message("caf\xc3\xa9"), "caf%C3%A9");
}

}  // namespace
}  // namespace orvex::grpc
