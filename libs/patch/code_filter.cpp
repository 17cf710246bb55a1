#include "patch/code_filter.hpp"

#include <algorithm>
#include <limits>

namespace orvex::patch {

namespace {

constexpr std::uint16_t MACHINE_X86_64 = 62;
constexpr std::uint16_t MACHINE_AARCH64 = 183;

std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::uint64_t at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = width; i-- > 0;) value = (value << 8) | bytes[static_cast<std::size_t>(at + i)];
  return value;
}

// The range from the first to the end of the last executable section with
// contents; the executable load segments when there are no section headers.
// Nothing when the file does not describe itself consistently.
ByteRange executable_range(std::span<const std::uint8_t> file) {
  const std::uint64_t size = file.size();
  const auto fits = [size](std::uint64_t at, std::uint64_t length) { return at <= size && length <= size - at; };
  ByteRange range{std::numeric_limits<std::uint64_t>::max(), 0};
  const auto include = [&](std::uint64_t offset, std::uint64_t length) {
    if (length == 0 || !fits(offset, length)) return;
    range.begin = std::min(range.begin, offset);
    range.end = std::max(range.end, offset + length);
  };

  const std::uint64_t section_table = little_endian(file, 0x28, 8);
  const std::uint64_t section_size = little_endian(file, 0x3a, 2);
  const std::uint64_t section_count = little_endian(file, 0x3c, 2);
  if (section_size >= 0x28 && section_count > 0 && fits(section_table, section_size * section_count)) {
    for (std::uint64_t i = 0; i < section_count; ++i) {
      const std::uint64_t at = section_table + i * section_size;
      constexpr std::uint64_t PROGBITS = 1;
      constexpr std::uint64_t EXECINSTR = 0x4;
      if (little_endian(file, at + 4, 4) != PROGBITS || (little_endian(file, at + 8, 8) & EXECINSTR) == 0) continue;
      include(little_endian(file, at + 24, 8), little_endian(file, at + 32, 8));
    }
  }
  if (range.end == 0) {
    const std::uint64_t program_table = little_endian(file, 0x20, 8);
    const std::uint64_t program_size = little_endian(file, 0x36, 2);
    const std::uint64_t program_count = little_endian(file, 0x38, 2);
    if (program_size >= 0x28 && fits(program_table, program_size * program_count)) {
      for (std::uint64_t i = 0; i < program_count; ++i) {
        const std::uint64_t at = program_table + i * program_size;
        constexpr std::uint64_t LOAD = 1;
        constexpr std::uint64_t EXECUTE = 0x1;
        if (little_endian(file, at, 4) != LOAD || (little_endian(file, at + 4, 4) & EXECUTE) == 0) continue;
        include(little_endian(file, at + 8, 8), little_endian(file, at + 32, 8));
      }
    }
  }
  return range.end == 0 ? ByteRange{} : range;
}

std::uint32_t load_word(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void store_word(std::uint8_t* at, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// `bits`-bit two's complement value sign-extended to 32 bits.
std::uint32_t sign_extend(std::uint32_t value, unsigned bits) {
  const std::uint32_t mask = (1U << bits) - 1;
  const std::uint32_t sign = 1U << (bits - 1);
  value &= mask;
  return (value ^ sign) - sign;
}

// arm64, one instruction word at file offset `pc`. BL's 26-bit word offset
// becomes the absolute word address (modulo 2^26). ADRP's page offset
// becomes the absolute page only when it is within +-512 MiB (18 bits of
// pages), and stays in that range, so that data words that merely look like
// ADRP and far references are left alone either way.
std::uint32_t arm64_word(std::uint32_t word, std::uint64_t pc, bool encode) {
  if ((word & 0xfc000000U) == 0x94000000U) {
    const std::uint32_t shift = static_cast<std::uint32_t>(pc >> 2);
    const std::uint32_t target = encode ? word + shift : word - shift;
    return 0x94000000U | (target & 0x03ffffffU);
  }
  if ((word & 0x9f000000U) == 0x90000000U) {
    const std::uint32_t pages = ((word >> 29) & 0x3U) | ((word >> 3) & 0x001ffffcU);
    if (((pages + 0x00020000U) & 0x001c0000U) != 0) return word;
    const std::uint32_t shift = static_cast<std::uint32_t>(pc >> 12);
    const std::uint32_t moved = sign_extend(encode ? pages + shift : pages - shift, 18) & 0x001fffffU;
    return (word & 0x9f00001fU) | ((moved & 0x3U) << 29) | ((moved & 0x001ffffcU) << 3);
  }
  return word;
}

void arm64_block(std::uint64_t offset, std::span<std::uint8_t> block, std::uint64_t begin, std::uint64_t end,
                 bool encode) {
  // Instructions sit at file offsets that are multiples of four.
  std::uint64_t at = std::max(begin, offset);
  at += (4 - at % 4) % 4;
  for (; at + 4 <= end; at += 4) {
    std::uint8_t* bytes = block.data() + (at - offset);
    store_word(bytes, arm64_word(load_word(bytes), at, encode));
  }
}

// x86-64: CALL rel32 (E8) and JMP rel32 (E9) whose displacement fits in 25
// signed bits, from the end of the instruction. The displacement becomes the
// absolute target modulo 2^25, again within 25 signed bits. Every E8 or E9
// byte the scan meets skips the four bytes after it, rewritten or not, so
// the bytes the scan looks at never change and each displacement is judged
// by its own top byte alone: decoding makes exactly the encoder's choices.
void x86_64_block(std::uint64_t offset, std::span<std::uint8_t> block, std::uint64_t begin, std::uint64_t end,
                  bool encode) {
  std::uint64_t at = std::max(begin, offset);
  while (at + 5 <= end) {
    std::uint8_t* bytes = block.data() + (at - offset);
    if (bytes[0] != 0xe8 && bytes[0] != 0xe9) {
      ++at;
      continue;
    }
    const std::uint32_t displacement = load_word(bytes + 1);
    const std::uint32_t top = displacement >> 24;
    if (top == 0x00 || top == 0xff) {
      const std::uint32_t next = static_cast<std::uint32_t>(at + 5);
      store_word(bytes + 1, sign_extend(encode ? displacement + next : displacement - next, 25));
    }
    at += 5;
  }
}

void filter_block(Filter filter, ByteRange code, std::uint64_t offset, std::span<std::uint8_t> block, bool encode) {
  // Only instructions wholly inside both the code and this block change.
  const std::uint64_t begin = std::max(code.begin, offset);
  const std::uint64_t end = std::min(code.end, offset + block.size());
  if (begin >= end) return;
  switch (filter) {
    case Filter::none: return;
    case Filter::arm64_branches: arm64_block(offset, block, begin, end, encode); return;
    case Filter::x86_64_branches: x86_64_block(offset, block, begin, end, encode); return;
  }
}

}  // namespace

CodeKind code_kind(std::span<const std::uint8_t> file) {
  constexpr std::uint8_t ELF64_LITTLE_ENDIAN[] = {0x7f, 'E', 'L', 'F', 2, 1};
  if (file.size() < 64 || !std::equal(std::begin(ELF64_LITTLE_ENDIAN), std::end(ELF64_LITTLE_ENDIAN), file.begin())) {
    return {};
  }
  Filter filter = Filter::none;
  switch (little_endian(file, 18, 2)) {
    case MACHINE_AARCH64: filter = Filter::arm64_branches; break;
    case MACHINE_X86_64: filter = Filter::x86_64_branches; break;
    default: return {};
  }
  const ByteRange code = executable_range(file);
  if (code.begin >= code.end) return {};
  return CodeKind{filter, code};
}

void encode_block(Filter filter, ByteRange code, std::uint64_t offset, std::span<std::uint8_t> block) {
  filter_block(filter, code, offset, block, true);
}

void decode_block(Filter filter, ByteRange code, std::uint64_t offset, std::span<std::uint8_t> block) {
  filter_block(filter, code, offset, block, false);
}

void encode_file(Filter filter, ByteRange code, std::span<std::uint8_t> file) {
  for (std::size_t offset = 0; offset < file.size(); offset += FILTER_BLOCK_SIZE) {
    const std::size_t length = std::min(FILTER_BLOCK_SIZE, file.size() - offset);
    encode_block(filter, code, offset, file.subspan(offset, length));
  }
}

}  // namespace orvex::patch
