/*
 * Decodes protobuf request bodies by hand, with its own error texts for malformed input. Each
 * decode function runs walk, which reads one key after another and hands it to a callback that
 * must read or skip that field's value. Walker does the reading and shortens its view of the bytes
 * as it goes. The first error stops the walk and becomes the result.
 */
#include "grpc/request_decoder.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/unicode.hpp"

namespace orvex::grpc {
namespace {

constexpr int RECURSION_LIMIT = 100;

enum class WireType : std::uint8_t {
  varint = 0,
  sixty_four_bit = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  thirty_two_bit = 5,
};

constexpr std::array<const char*, 6> WIRE_TYPE_NAMES{"Varint",   "SixtyFourBit", "LengthDelimited",
                                                     "StartGroup", "EndGroup",   "ThirtyTwoBit"};

struct Key {
  std::uint32_t field;
  WireType wire_type;
};

// Walks a message's bytes; every failure is an Error whose message is the
// description (context is added by the caller for known fields).
class Walker {
 public:
  explicit Walker(std::string_view bytes) : rest_(bytes) {}

  [[nodiscard]] bool at_end() const { return rest_.empty(); }

  // At most ten bytes; the tenth may only hold the top bit of 64.
  Expected<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      if (i >= rest_.size()) break;
      const auto byte = static_cast<std::uint8_t>(rest_[i]);
      // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone and a larger value would
      // overflow.
      if (i == 9 && byte > 1) break;
      // Seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300.
      value |= std::uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        rest_.remove_prefix(i + 1);
        return value;
      }
    }
    // Reached both when the bytes run out and when the number is too long; nothing has been
    // consumed then.
    return Error("invalid varint");
  }

  Expected<Key> key() {
    auto raw = varint();
    if (!raw) return std::move(raw).error();
    if (*raw > 0xffffffffu) return Error("invalid key value: " + std::to_string(*raw));
    // The low three bits are the wire type and the rest is the field number: key 0x12 is field 2,
    // length-delimited.
    const auto wire_type = *raw & 7;
    if (wire_type > 5) return Error("invalid wire type value: " + std::to_string(wire_type));
    const auto field = static_cast<std::uint32_t>(*raw >> 3);
    if (field == 0) return Error("invalid tag value: 0");
    return Key{field, static_cast<WireType>(wire_type)};
  }

  Expected<std::string_view> take(std::uint64_t length) {
    // Compared in 64 bits before the cast below, so a huge length cannot be narrowed into one that
    // seems to fit.
    if (length > rest_.size()) return Error("buffer underflow");
    const auto size = static_cast<std::size_t>(length);
    // A view into the caller's bytes, valid only as long as they are.
    const std::string_view out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return out;
  }

  // Skips one field whose key was just read; `depth_left` counts the group
  // levels still allowed.
  Expected<void> skip(Key key, int depth_left) {
    // Starting from 100, the outermost group is skipped at 100 and the hundredth nested one at 1.
    // A field inside that one arrives with 0 and is refused.
    if (depth_left == 0) return Error("recursion limit reached");
    std::uint64_t length = 0;
    switch (key.wire_type) {
      case WireType::varint: {
        auto value = varint();
        if (!value) return std::move(value).error();
        break;
      }
      case WireType::sixty_four_bit:
        length = 8;
        break;
      case WireType::thirty_two_bit:
        length = 4;
        break;
      case WireType::length_delimited: {
        auto value = varint();
        if (!value) return std::move(value).error();
        length = *value;
        break;
      }
      case WireType::start_group:
        for (;;) {
          // If the bytes end before the group is closed, this key read fails, so an open group is
          // an error.
          auto inner = this->key();
          if (!inner) return std::move(inner).error();
          if (inner->wire_type == WireType::end_group) {
            if (inner->field != key.field) return Error("unexpected end group tag");
            // Leaves only the loop; the next break leaves the switch.
            break;
          }
          if (auto skipped = skip(*inner, depth_left - 1); !skipped) return skipped;
        }
        break;
      case WireType::end_group:
        // The loop above consumes the end tags of open groups, so one that gets here has no
        // matching start.
        return Error("unexpected end group tag");
    }
    // Varints and groups are already consumed and leave length at 0, so this takes nothing for
    // them.
    auto bytes = take(length);
    if (!bytes) return std::move(bytes).error();
    return {};
  }

  // A proto3 string field's value: length-delimited, valid UTF-8.
  Expected<std::string> string_field(WireType wire_type) {
    if (wire_type != WireType::length_delimited) {
      return Error(std::string("invalid wire type: ") + WIRE_TYPE_NAMES[static_cast<std::size_t>(wire_type)] +
                   " (expected LengthDelimited)");
    }
    auto length = varint();
    if (!length) return std::move(length).error();
    auto bytes = take(*length);
    if (!bytes) return std::move(bytes).error();
    if (!is_valid_utf8(*bytes)) return Error("invalid string value: data is not UTF-8 encoded");
    return std::string(*bytes);
  }

 private:
  std::string_view rest_;
};

// Walks a message, handing each key to `on_field` (which reads or skips it).
template <class OnField>
Expected<void> walk(std::string_view bytes, OnField on_field) {
  Walker walker(bytes);
  while (!walker.at_end()) {
    auto key = walker.key();
    if (!key) return std::move(key).error();
    // The callback must consume the whole value, or the next key would be read from the middle of
    // it.
    if (auto handled = on_field(walker, *key); !handled) return handled;
  }
  return {};
}

}  // namespace

Expected<orvex_edge_updater::GetHealthRequest> decode_get_health_request(std::string_view bytes) {
  // No field is used, yet the bytes are still walked so that a malformed body is refused.
  auto walked = walk(bytes, [](Walker& walker, Key key) { return walker.skip(key, RECURSION_LIMIT); });
  if (!walked) return std::move(walked).error();
  return orvex_edge_updater::GetHealthRequest();
}

Expected<orvex_edge_updater::GetStatusRequest> decode_get_status_request(std::string_view bytes) {
  auto walked = walk(bytes, [](Walker& walker, Key key) { return walker.skip(key, RECURSION_LIMIT); });
  if (!walked) return std::move(walked).error();
  return orvex_edge_updater::GetStatusRequest();
}

Expected<orvex_edge_updater::RunUpdateRequest> decode_run_update_request(std::string_view bytes) {
  orvex_edge_updater::RunUpdateRequest request;
  auto walked = walk(bytes, [&request](Walker& walker, Key key) -> Expected<void> {
    const char* name = nullptr;
    switch (key.field) {
      case 1: name = "binary"; break;
      case 2: name = "base_url"; break;
      case 3: name = "confirm_token"; break;
      // Unknown fields are skipped, and an error in one is passed on without a field name.
      default: return walker.skip(key, RECURSION_LIMIT);
    }
    auto value = walker.string_field(key.wire_type);
    // A cut-off first field reads "RunUpdateRequest.binary: buffer underflow".
    if (!value) return Error(std::string("RunUpdateRequest.") + name + ": " + value.error().message());
    // A field that occurs more than once keeps its last value, as each occurrence overwrites the
    // one before.
    if (key.field == 1) request.set_binary(std::move(*value));
    if (key.field == 2) request.set_base_url(std::move(*value));
    if (key.field == 3) request.set_confirm_token(std::move(*value));
    return {};
  });
  if (!walked) return std::move(walked).error();
  return request;
}

}  // namespace orvex::grpc
