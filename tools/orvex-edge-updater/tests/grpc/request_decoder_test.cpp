/*
 * Builds protobuf messages byte by byte and checks what the request decoders make of them. The
 * small helpers at the top write varints, keys and length-prefixed strings without checking their
 * arguments, so the same code produces well-formed and broken input. A table pairs such bytes with
 * either the three decoded strings or the exact error text. The two requests without fields share
 * one set of checks through a template. A last test feeds random and damaged bytes to the three
 * decoders from buffers with no spare room.
 */
#include "grpc/request_decoder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace orvex::grpc {
namespace {

using namespace std::string_literals;

// Writes seven bits per byte, lowest group first, with the high bit set on each byte but the last.
// 300 becomes 0xac 0x02: the low seven bits 0x2c plus 0x80, then 300 >> 7 = 2. The final append
// stands outside the loop, so 0 still gives one byte.
std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// Neither argument is checked, which lets the table form field number 0 and wire types 6 and 7.
// key(1, 2) is 1 * 8 + 2 = 10, one byte. The 64-bit arithmetic holds 536870911 * 8 = 4294967288,
// the key of the highest field number, without overflow.
std::string key(std::uint64_t field, int wire_type) { return varint(field * 8 + static_cast<std::uint64_t>(wire_type)); }

// The length counts bytes, not characters, and the value goes in as it is, so it can carry text
// that is not valid UTF-8.
std::string text_field(std::uint64_t field, const std::string& value) { return key(field, 2) + varint(value.size()) + value; }

// `depth` nested groups with field number 5, empty at the bottom.
std::string nested_groups(int depth) {
  std::string out;
  // Every start comes before the first end, so the depth really reaches `depth`. Two levels give
  // 0x2b 0x2b 0x2c 0x2c, and the shared field number makes each end match its start.
  for (int i = 0; i < depth; ++i) out += key(5, 3);
  for (int i = 0; i < depth; ++i) out += key(5, 4);
  return out;
}

struct Decoded {
  std::string binary, base_url, confirm_token;
};

struct Case {
  const char* name;
  std::string bytes;
  std::string error;  // empty: decodes to `decoded`
  // Rows that expect an error leave this out, since it is compared only when `error` is empty.
  Decoded decoded{};
};

TEST(DecodeRunUpdateRequest, Table) {
  // Bytes such as "\x00"s need the s suffix: a plain literal would stop at the zero and add
  // nothing. Errors in fields 1 to 3 carry the message and field name, those in unknown fields do
  // not. Nine varint bytes hold 63 bits, so the tenth has room for one more and 0x02 is refused.
  // The unterminated group reports an invalid varint because the input ends where the next key
  // would start.
  const Case cases[] = {
      {"empty message", "", "", {"", "", ""}},
      {"all three fields", text_field(1, "all") + text_field(2, "https://x/") + text_field(3, "PROCEED"), "",
       {"all", "https://x/", "PROCEED"}},
      {"fields out of order", text_field(3, "PROCEED") + text_field(1, "a"), "", {"a", "", "PROCEED"}},
      {"last occurrence wins", text_field(1, "first") + text_field(1, "second"), "", {"second", "", ""}},
      {"unknown varint", key(4, 0) + varint(300) + text_field(1, "a"), "", {"a", "", ""}},
      {"unknown 64-bit", key(4, 1) + "12345678" + text_field(1, "a"), "", {"a", "", ""}},
      {"unknown length-delimited", text_field(4, "xyz") + text_field(1, "a"), "", {"a", "", ""}},
      {"unknown 32-bit", key(4, 5) + "1234", "", {"", "", ""}},
      {"unknown group with content", key(4, 3) + key(1, 0) + "\x01"s + text_field(2, "zz") + key(4, 4) + text_field(1, "a"),
       "", {"a", "", ""}},
      {"unknown high field number", key(536870911, 0) + "\x00"s, "", {"", "", ""}},
      {"100 nested groups", nested_groups(100), "", {"", "", ""}},
      {"101 nested groups", nested_groups(101), "recursion limit reached"},
      {"base_url not UTF-8", text_field(2, "\xff"), "RunUpdateRequest.base_url: invalid string value: data is not UTF-8 encoded"},
      {"binary surrogate", text_field(1, "\xed\xa0\x80"), "RunUpdateRequest.binary: invalid string value: data is not UTF-8 encoded"},
      {"token as varint", key(3, 0) + "\x01"s,
       "RunUpdateRequest.confirm_token: invalid wire type: Varint (expected LengthDelimited)"},
      {"binary as 64-bit", key(1, 1) + "12345678",
       "RunUpdateRequest.binary: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"binary as group", key(1, 3) + key(1, 4),
       "RunUpdateRequest.binary: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"base_url as end group", key(2, 4), "RunUpdateRequest.base_url: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"token as 32-bit", key(3, 5) + "1234",
       "RunUpdateRequest.confirm_token: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"known length past the end", key(1, 2) + varint(5) + "abc", "RunUpdateRequest.binary: buffer underflow"},
      {"known length varint truncated", key(1, 2) + "\x80"s, "RunUpdateRequest.binary: invalid varint"},
      {"truncated key", "\x80"s, "invalid varint"},
      {"eleven-byte varint", std::string(10, '\x80') + "\x00"s, "invalid varint"},
      {"tenth varint byte above 1", std::string(9, '\x80') + "\x02"s, "invalid varint"},
      {"key above 32 bits", varint(0x100000000ull), "invalid key value: 4294967296"},
      {"wire type 6", key(1, 6), "invalid wire type value: 6"},
      {"wire type 7", key(9, 7), "invalid wire type value: 7"},
      {"field number 0", key(0, 2) + "\x00"s, "invalid tag value: 0"},
      {"unknown length past the end", key(4, 2) + varint(2) + "a", "buffer underflow"},
      {"unknown 64-bit short", key(4, 1) + "1234567", "buffer underflow"},
      {"unknown 32-bit short", key(4, 5) + "123", "buffer underflow"},
      {"unknown varint truncated", key(4, 0) + "\xff"s, "invalid varint"},
      {"lone end group", key(4, 4), "unexpected end group tag"},
      {"mismatched end group", key(4, 3) + key(5, 4), "unexpected end group tag"},
      {"unterminated group", key(4, 3) + key(1, 0) + "\x01"s, "invalid varint"},
  };
  for (const auto& c : cases) {
    const auto result = decode_run_update_request(c.bytes);
    if (c.error.empty()) {
      // The text after the assertion is evaluated only on failure, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->binary(), c.decoded.binary) << c.name;
      EXPECT_EQ(result->base_url(), c.decoded.base_url) << c.name;
      EXPECT_EQ(result->confirm_token(), c.decoded.confirm_token) << c.name;
    } else {
      // ASSERT rather than EXPECT: the test must stop before error() is called on a result without
      // one.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

// The empty requests (GetHealth, GetStatus): every field is skipped, the
// walker's rules still hold.
template <class Decode>
void expect_empty_request_rules(Decode decode) {
  EXPECT_TRUE(decode("").has_value());
  EXPECT_TRUE(decode(key(1, 0) + "\x01"s).has_value());
  // Fields 1 to 3 are not strings here: any bytes are fine.
  EXPECT_TRUE(decode(text_field(1, "\xff") + key(3, 5) + "1234").has_value());

  // Announces nine bytes and supplies none, so a skipped field still has its length checked
  // against the input.
  const auto truncated = decode(key(1, 2) + varint(9));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message(), "buffer underflow");
  // The message is a single zero byte with no value after it. The tag error, not a varint error,
  // shows that the field number is checked before the value is read.
  const auto tag_zero = decode(key(0, 0));
  ASSERT_FALSE(tag_zero.has_value());
  EXPECT_EQ(tag_zero.error().message(), "invalid tag value: 0");
}

TEST(DecodeGetHealthRequest, SkipsEveryFieldAndKeepsTheWalkerRules) {
  expect_empty_request_rules([](std::string_view bytes) { return decode_get_health_request(bytes); });
}

TEST(DecodeGetStatusRequest, SkipsEveryFieldAndKeepsTheWalkerRules) {
  expect_empty_request_rules([](std::string_view bytes) { return decode_get_status_request(bytes); });
}

// Random and mutated messages, each in a heap buffer of its exact size so
// AddressSanitizer catches any read past the end. Every input must give a
// value or an error, and decoding it twice the same answer.
TEST(DecodeRunUpdateRequest, ArbitraryBytesNeverReadPastTheEnd) {
  // A fixed seed and plain modulo, rather than a library distribution, give the same inputs on
  // every platform, so a failing round can be repeated.
  std::mt19937 random(20261215);
  const std::string valid = text_field(1, "all") + key(4, 3) + key(1, 0) + "\x05"s + key(4, 4) +
                            text_field(2, "https://h/") + key(7, 1) + "12345678" + text_field(3, "PROCEED");
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input.resize(random() % 24);
      for (char& c : input) c = static_cast<char>(random() % 256);
    } else {
      // The + 1 lets the whole message come up too, not just its shorter prefixes.
      input = valid.substr(0, random() % (valid.size() + 1));
      // An empty prefix has no byte to change, and the modulo would divide by zero.
      if (!input.empty()) input[random() % input.size()] = static_cast<char>(random() % 256);
    }
    // A std::string keeps a terminator after its last byte, which would hide a read one past the
    // end.
    const auto buffer = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), buffer.get());
    const std::string_view view(buffer.get(), input.size());
    const auto first = decode_run_update_request(view);
    const auto second = decode_run_update_request(view);
    ASSERT_EQ(first.has_value(), second.has_value());
    if (!first) {
      EXPECT_FALSE(first.error().message().empty());
    }
    (void)decode_get_health_request(view);
    (void)decode_get_status_request(view);
  }
}

}  // namespace
}  // namespace orvex::grpc
