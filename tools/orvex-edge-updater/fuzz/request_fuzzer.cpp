// A request body as it arrives in DATA frames: the message reader gets it in
// chunks cut where the input says, and whatever message it yields is decoded
// as each method's request.
//
// Input: one control byte, then the body. The control byte seeds the chunk
// sizes (0 feeds the body in one piece).
//
// Properties: the chunking never changes the outcome; a message is exactly
// the bytes its prefix announced; what GetHealth's reader refuses, RunUpdate's
// refuses too; a decoded RunUpdateRequest encodes and decodes to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "grpc/message_framing.hpp"
#include "grpc/request_decoder.hpp"

using orvex::fuzz::require;
using orvex::grpc::MessageReader;

namespace {

// The reader's outcome for the whole body, fed in chunks of 1 to 16 bytes
// picked by a small generator seeded with `seed`, or in one piece for 0.
MessageReader::Step read_body(std::string_view body, std::uint8_t seed) {
  MessageReader reader;
  std::uint32_t state = seed;
  MessageReader::Step step = MessageReader::NeedMore{};
  do {
    std::size_t chunk = body.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      chunk = std::min<std::size_t>(body.size(), 1 + ((state >> 16) & 15u));
    }
    step = reader.add(body.substr(0, chunk));
    body.remove_prefix(chunk);
    // Once decided, further bytes change nothing.
    if (!std::holds_alternative<MessageReader::NeedMore>(step) && !body.empty()) {
      require(std::holds_alternative<MessageReader::NeedMore>(reader.add(body)), "decided reader ignores more bytes");
    }
  } while (std::holds_alternative<MessageReader::NeedMore>(step) && !body.empty());
  if (std::holds_alternative<MessageReader::NeedMore>(step)) return reader.end_of_body();
  return step;
}

bool same_outcome(const MessageReader::Step& a, const MessageReader::Step& b) {
  if (a.index() != b.index()) return false;
  if (const auto* message = std::get_if<std::string>(&a)) return *message == std::get<std::string>(b);
  if (const auto* status = std::get_if<orvex::grpc::GrpcStatus>(&a)) {
    const auto& other = std::get<orvex::grpc::GrpcStatus>(b);
    return status->code == other.code && status->message == other.message;
  }
  return true;
}

void decode(const std::string& message) {
  const auto health = orvex::grpc::decode_get_health_request(message);
  const auto update = orvex::grpc::decode_run_update_request(message);
  if (!health) require(!update, "RunUpdate refuses what GetHealth refuses");
  if (!update) return;

  const std::string encoded = update->SerializeAsString();
  const auto again = orvex::grpc::decode_run_update_request(encoded);
  require(again.has_value(), "re-encoded request decodes");
  require(again->binary() == update->binary() && again->base_url() == update->base_url() &&
              again->confirm_token() == update->confirm_token(),
          "re-encoded request is the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = orvex::fuzz::as_text(data + 1, size - 1);

  const MessageReader::Step step = read_body(body, data[0]);
  require(same_outcome(step, read_body(body, 0)), "chunking does not change the outcome");

  if (const auto* message = std::get_if<std::string>(&step)) {
    require(body.size() >= 5 && body.substr(5, message->size()) == *message, "message is the framed bytes");
    std::size_t announced = 0;
    for (std::size_t i = 1; i < 5; ++i) announced = (announced << 8) | static_cast<unsigned char>(body[i]);
    require(message->size() == announced, "message has the announced length");
    require(message->size() <= orvex::grpc::MAX_REQUEST_MESSAGE, "message within the limit");
    decode(*message);
  }
  return 0;
}
