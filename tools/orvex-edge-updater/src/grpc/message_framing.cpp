/*
 * Converts between raw bytes and gRPC's length-prefixed message form. MessageReader gathers the
 * prefix and then the message over however many add calls the body takes, and gives its one
 * result, a message or a refusal, a single time. The frame_message overloads write the same form
 * for outgoing messages. end_of_body is meant for a body that stops while add still answers
 * NeedMore.
 */
#include "grpc/message_framing.hpp"

#include <algorithm>
#include <cstdint>

namespace orvex::grpc {
namespace {

constexpr std::size_t PREFIX_SIZE = 5;

GrpcStatus internal(std::string message) { return {StatusCode::internal, std::move(message), {}}; }

}  // namespace

MessageReader::Step MessageReader::add(std::string_view bytes) {
  if (done_) return NeedMore{};
  // An unset length_ means the prefix is still incomplete; it may arrive split over several calls,
  // so only the missing bytes are taken.
  if (!length_) {
    const std::size_t take = std::min(PREFIX_SIZE - prefix_.size(), bytes.size());
    prefix_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (prefix_.size() < PREFIX_SIZE) return NeedMore{};

    const auto flag = static_cast<unsigned char>(prefix_[0]);
    std::size_t length = 0;
    // Prefix bytes 00 00 00 01 2C give length 300.
    for (std::size_t i = 1; i < PREFIX_SIZE; ++i) length = (length << 8) | static_cast<unsigned char>(prefix_[i]);
    if (flag == 1) {
      done_ = true;
      return internal("protocol error: received message with compressed-flag but no grpc-encoding was specified");
    }
    if (flag != 0) {
      done_ = true;
      return internal("protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                      " (valid flags are 0 and 1)");
    }
    if (length > MAX_REQUEST_MESSAGE) {
      done_ = true;
      return GrpcStatus{StatusCode::out_of_range,
                        "Error, message length too large: found " + std::to_string(length) +
                            " bytes, the limit is: " + std::to_string(MAX_REQUEST_MESSAGE) + " bytes",
                        {}};
    }
    length_ = length;
  }
  // Only the missing bytes are taken, which drops anything after the message. A zero length
  // completes here at once with an empty string.
  message_.append(bytes.substr(0, *length_ - message_.size()));
  if (message_.size() < *length_) return NeedMore{};
  done_ = true;
  return std::move(message_);
}

GrpcStatus MessageReader::end_of_body() const {
  if (prefix_.empty()) return internal("Missing request message.");
  return internal("Unexpected EOF decoding stream.");
}

namespace {

void write_prefix(std::string& out, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  // Byte 0 keeps the zero it was created with, the uncompressed flag. A size of 300 writes 00 00
  // 01 2C.
  for (std::size_t i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
}

}  // namespace

std::string frame_message(std::string_view message) {
  std::string out(PREFIX_SIZE, '\0');
  write_prefix(out, message.size());
  out.append(message);
  return out;
}

std::string frame_message(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  std::string out(PREFIX_SIZE + size, '\0');
  write_prefix(out, size);
  // Relies on the sizes that ByteSizeLong cached above, so the message must not change between the
  // two calls.
  message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + PREFIX_SIZE));
  return out;
}

}  // namespace orvex::grpc
