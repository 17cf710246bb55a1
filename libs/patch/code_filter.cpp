#include "patch/code_filter.hpp"

#include <algorithm>
#include <limits>

namespace orvex::patch {

namespace {

constexpr std::uint16_t MACHINE_ARM = 40;
constexpr std::uint16_t MACHINE_X86_64 = 62;
constexpr std::uint16_t MACHINE_AARCH64 = 183;

std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::uint64_t at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = width; i-- > 0;) value = (value << 8) | bytes[static_cast<std::size_t>(at + i)];
  return value;
}

// Where the fields executable_range reads sit in 64-bit and 32-bit ELF
// files (header, section header, program header).
struct ElfLayout {
  unsigned word;  // 8 or 4: the size of offsets and sizes
  std::uint64_t section_table, section_entry_size, section_count;
  std::uint64_t section_flags, section_offset, section_size;
  std::uint64_t program_table, program_entry_size, program_count;
  std::uint64_t program_flags, program_offset, program_size;
  std::uint64_t least_section_entry, least_program_entry;
};
constexpr ElfLayout ELF64{8, 0x28, 0x3a, 0x3c, 8, 24, 32, 0x20, 0x36, 0x38, 4, 8, 32, 0x28, 0x28};
constexpr ElfLayout ELF32{4, 0x20, 0x2e, 0x30, 8, 16, 20, 0x1c, 0x2a, 0x2c, 24, 4, 16, 0x28, 0x20};

// The range from the first to the end of the last executable section with
// contents; the executable load segments when there are no section headers.
// Nothing when the file does not describe itself consistently.
ByteRange executable_range(std::span<const std::uint8_t> file, const ElfLayout& elf) {
  const std::uint64_t size = file.size();
  const auto fits = [size](std::uint64_t at, std::uint64_t length) { return at <= size && length <= size - at; };
  ByteRange range{std::numeric_limits<std::uint64_t>::max(), 0};
  const auto include = [&](std::uint64_t offset, std::uint64_t length) {
    if (length == 0 || !fits(offset, length)) return;
    range.begin = std::min(range.begin, offset);
    range.end = std::max(range.end, offset + length);
  };

  const std::uint64_t section_table = little_endian(file, elf.section_table, elf.word);
  const std::uint64_t section_size = little_endian(file, elf.section_entry_size, 2);
  const std::uint64_t section_count = little_endian(file, elf.section_count, 2);
  if (section_size >= elf.least_section_entry && section_count > 0 &&
      fits(section_table, section_size * section_count)) {
    for (std::uint64_t i = 0; i < section_count; ++i) {
      const std::uint64_t at = section_table + i * section_size;
      constexpr std::uint64_t PROGBITS = 1;
      constexpr std::uint64_t EXECINSTR = 0x4;
      if (little_endian(file, at + 4, 4) != PROGBITS ||
          (little_endian(file, at + elf.section_flags, elf.word) & EXECINSTR) == 0) {
        continue;
      }
      include(little_endian(file, at + elf.section_offset, elf.word),
              little_endian(file, at + elf.section_size, elf.word));
    }
  }
  if (range.end == 0) {
    const std::uint64_t program_table = little_endian(file, elf.program_table, elf.word);
    const std::uint64_t program_size = little_endian(file, elf.program_entry_size, 2);
    const std::uint64_t program_count = little_endian(file, elf.program_count, 2);
    if (program_size >= elf.least_program_entry && fits(program_table, program_size * program_count)) {
      for (std::uint64_t i = 0; i < program_count; ++i) {
        const std::uint64_t at = program_table + i * program_size;
        constexpr std::uint64_t LOAD = 1;
        constexpr std::uint64_t EXECUTE = 0x1;
        if (little_endian(file, at, 4) != LOAD || (little_endian(file, at + elf.program_flags, 4) & EXECUTE) == 0) {
          continue;
        }
        include(little_endian(file, at + elf.program_offset, elf.word),
                little_endian(file, at + elf.program_size, elf.word));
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

// Thumb-2 (armhf), halfwords at even offsets: BL and BLX immediate, a
// pair of halfwords 11110 S imm10, 11 J1 x J2 imm11. The 24-bit halfword
// offset S:I1:I2:imm10:imm11 (I1 = NOT(J1 XOR S), I2 = NOT(J2 XOR S))
// becomes (offset + pc / 2) mod 2^24. The bits that make a pair a call
// (and BL from BLX) never change, and every pair taken skips both its
// halfwords, so decoding walks exactly the encoder's way.
void thumb2_block(std::uint64_t offset, std::span<std::uint8_t> block, std::uint64_t begin, std::uint64_t end,
                  bool encode) {
  std::uint64_t at = std::max(begin, offset);
  at += at % 2;
  while (at + 4 <= end) {
    std::uint8_t* bytes = block.data() + (at - offset);
    const std::uint32_t first = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8;
    const std::uint32_t second = static_cast<std::uint32_t>(bytes[2]) | static_cast<std::uint32_t>(bytes[3]) << 8;
    if ((first & 0xf800U) != 0xf000U || (second & 0xc000U) != 0xc000U) {
      at += 2;
      continue;
    }
    const std::uint32_t s = (first >> 10) & 1U;
    const std::uint32_t i1 = ~((second >> 13) ^ s) & 1U;
    const std::uint32_t i2 = ~((second >> 11) ^ s) & 1U;
    const std::uint32_t halfwords = s << 23 | i1 << 22 | i2 << 21 | (first & 0x3ffU) << 11 | (second & 0x7ffU);
    const std::uint32_t shift = static_cast<std::uint32_t>(at >> 1);
    const std::uint32_t moved = (encode ? halfwords + shift : halfwords - shift) & 0xffffffU;
    const std::uint32_t new_s = moved >> 23;
    const std::uint32_t j1 = (~(moved >> 22) ^ new_s) & 1U;
    const std::uint32_t j2 = (~(moved >> 21) ^ new_s) & 1U;
    const std::uint32_t new_first = (first & 0xf800U) | new_s << 10 | ((moved >> 11) & 0x3ffU);
    const std::uint32_t new_second = (second & 0xd000U) | j1 << 13 | j2 << 11 | (moved & 0x7ffU);
    bytes[0] = static_cast<std::uint8_t>(new_first);
    bytes[1] = static_cast<std::uint8_t>(new_first >> 8);
    bytes[2] = static_cast<std::uint8_t>(new_second);
    bytes[3] = static_cast<std::uint8_t>(new_second >> 8);
    at += 4;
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
    case Filter::thumb2_branches: thumb2_block(offset, block, begin, end, encode); return;
  }
}

}  // namespace

CodeKind code_kind(std::span<const std::uint8_t> file) {
  // 64-bit and 32-bit little-endian ELF files.
  constexpr std::uint8_t ELF_START[] = {0x7f, 'E', 'L', 'F'};
  if (file.size() < 64 || !std::equal(std::begin(ELF_START), std::end(ELF_START), file.begin()) || file[5] != 1) {
    return {};
  }
  const std::uint8_t elf_class = file[4];
  const std::uint64_t machine = little_endian(file, 18, 2);
  Filter filter = Filter::none;
  if (elf_class == 2 && machine == MACHINE_AARCH64) {
    filter = Filter::arm64_branches;
  } else if (elf_class == 2 && machine == MACHINE_X86_64) {
    filter = Filter::x86_64_branches;
  } else if (elf_class == 1 && machine == MACHINE_ARM) {
    filter = Filter::thumb2_branches;
  } else {
    return {};
  }
  const ByteRange code = executable_range(file, elf_class == 2 ? ELF64 : ELF32);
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
