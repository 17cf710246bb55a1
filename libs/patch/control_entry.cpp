/*
 * Turns control entries into bytes and parses them back from a buffer that may stop in the middle
 * of an entry. Both directions handle the three fields in the same order through the varint
 * helpers, with zigzag applied to the seek alone.
 */
#include "patch/control_entry.hpp"

namespace orvex::patch {

namespace {

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit: 300 becomes 0xac, then 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

enum class VarintStatus { ok, need_more, malformed };

// At most ten bytes; the tenth may hold only the top bit.
VarintStatus read_varint(std::span<const std::uint8_t> bytes, std::size_t* at, std::uint64_t* value) {
  std::uint64_t result = 0;
  for (unsigned index = 0; index < 10; ++index) {
    if (*at + index >= bytes.size()) return VarintStatus::need_more;
    const std::uint8_t byte = bytes[*at + index];
    // Nine bytes carry 63 bits, so a tenth above 1 would overflow or continue too far.
    if (index == 9 && byte > 1) return VarintStatus::malformed;
    result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
    if ((byte & 0x80) == 0) {
      *at += index + 1;
      *value = result;
      return VarintStatus::ok;
    }
  }
  return VarintStatus::malformed;
}

std::uint64_t zigzag(std::int64_t value) {
  // The shift gives all ones for a negative value: -2 becomes 3.
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

}  // namespace

void append_control_entry(std::vector<std::uint8_t>& out, const ControlEntry& entry) {
  append_varint(out, entry.add_length);
  append_varint(out, entry.copy_length);
  append_varint(out, zigzag(entry.seek));
}

ControlParse next_control_entry(std::span<const std::uint8_t> bytes, std::size_t* at, ControlEntry* entry) {
  // Work on a copy, so that after need_more `*at` still marks the entry's start and the caller can
  // retry with more bytes.
  std::size_t cursor = *at;
  std::uint64_t fields[3] = {};
  for (std::uint64_t& field : fields) {
    switch (read_varint(bytes, &cursor, &field)) {
      case VarintStatus::ok: break;
      case VarintStatus::need_more: return ControlParse::need_more;
      case VarintStatus::malformed: return ControlParse::malformed;
    }
  }
  *entry = ControlEntry{fields[0], fields[1], unzigzag(fields[2])};
  *at = cursor;
  return ControlParse::entry;
}

}  // namespace orvex::patch
