#include "synthetic_programs.hpp"

#include <random>

namespace orvex::patch::testing {

namespace {

constexpr unsigned FUNCTIONS = 300;
constexpr unsigned FUNCTION_BYTES = 160;
constexpr std::uint64_t CODE_OFFSET = 0x1000;
constexpr std::uint64_t DATA_PAGES = 0x200000;

void put(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned width) {
  out.resize(out.size() + width);
  put(out, out.size() - width, value, width);
}

// Function i's code, given where every function starts. Its own bytes come
// from a generator seeded by i alone, so they are the same in both builds.
void arm64_function(std::vector<std::uint8_t>& code, unsigned i, const std::vector<std::uint64_t>& starts,
                    unsigned extra_words) {
  std::mt19937 generator(i);
  const unsigned words = FUNCTION_BYTES / 4 + extra_words;
  for (unsigned w = 0; w < words; ++w) {
    const std::uint64_t pc = CODE_OFFSET + code.size();
    std::uint32_t word = 0x8b000000U | (static_cast<std::uint32_t>(generator()) & 0x00ffffffU);  // ADD
    if (w == 3 || w == 17 || w == 29) {
      const std::uint64_t target = starts[(i * 7 + w) % FUNCTIONS];
      word = 0x94000000U | (static_cast<std::uint32_t>((target - pc) >> 2) & 0x03ffffffU);  // BL
    } else if (w == 11) {
      const std::uint64_t page = DATA_PAGES + 0x1000 * (i % 13);
      const std::uint32_t pages = static_cast<std::uint32_t>((page >> 12) - (pc >> 12)) & 0x1fffffU;
      word = 0x90000000U | ((pages & 3U) << 29) | ((pages >> 2) << 5) | (i % 29);  // ADRP
    }
    append(code, word, 4);
  }
}

// Thumb-2: 16-bit instructions that are no call, and a BL every few
// halfwords.
void thumb2_function(std::vector<std::uint8_t>& code, unsigned i, const std::vector<std::uint64_t>& starts,
                     unsigned extra_halfwords) {
  std::mt19937 generator(i);
  const unsigned halfwords = FUNCTION_BYTES / 2 + extra_halfwords;
  for (unsigned h = 0; h < halfwords;) {
    const std::uint64_t pc = CODE_OFFSET + code.size();
    if (h % 9 == 4 && h + 2 <= halfwords) {
      const std::uint64_t target = starts[(i * 7 + h) % FUNCTIONS];
      const std::uint32_t offset = static_cast<std::uint32_t>((target - (pc + 4)) >> 1) & 0xffffffU;
      const std::uint32_t s = offset >> 23;
      const std::uint32_t j1 = (~(offset >> 22) ^ s) & 1U;
      const std::uint32_t j2 = (~(offset >> 21) ^ s) & 1U;
      append(code, 0xf000U | s << 10 | ((offset >> 11) & 0x3ffU), 2);  // BL
      append(code, 0xd000U | j1 << 13 | j2 << 11 | (offset & 0x7ffU), 2);
      h += 2;
    } else {
      append(code, static_cast<std::uint32_t>(generator()) & 0xdfffU, 2);  // never 111xx: no 32-bit prefix
      ++h;
    }
  }
}

void x86_64_function(std::vector<std::uint8_t>& code, unsigned i, const std::vector<std::uint64_t>& starts,
                     unsigned extra_bytes) {
  std::mt19937 generator(i);
  const std::size_t end = code.size() + FUNCTION_BYTES + extra_bytes;
  unsigned step = 0;
  while (code.size() + 5 <= end) {
    if (++step % 6 == 0) {
      const std::uint64_t next = CODE_OFFSET + code.size() + 5;
      code.push_back(0xe8);  // CALL rel32
      append(code, static_cast<std::uint32_t>(starts[(i * 7 + step) % FUNCTIONS] - next), 4);
    } else {
      // Other instructions: bytes that are no call or jump.
      const auto byte = static_cast<std::uint8_t>(generator() % 0xe0);
      code.push_back(byte);
    }
  }
  while (code.size() < end) code.push_back(0x90);
}

}  // namespace

// Where an ELF class keeps what elf_file writes.
struct ElfFields {
  std::uint8_t elf_class;
  unsigned word;  // size of offsets and sizes
  std::size_t header_size, section_entry_size, section_table_at, header_size_at, section_entry_size_at,
      section_count_at, flags_at, offset_at, size_at;
};
constexpr ElfFields ELF64{2, 8, 64, 64, 0x28, 0x34, 0x3a, 0x3c, 8, 24, 32};
constexpr ElfFields ELF32{1, 4, 52, 40, 0x20, 0x28, 0x2e, 0x30, 8, 16, 20};

// An ELF file: header, padding, the code, then the section headers (an
// empty one and the code's).
std::vector<std::uint8_t> elf_file(const ElfFields& elf, std::uint16_t machine, const std::vector<std::uint8_t>& code) {
  const std::uint64_t section_table = CODE_OFFSET + code.size();
  std::vector<std::uint8_t> file(section_table + 2 * elf.section_entry_size);
  const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', elf.elf_class, 1, 1};
  std::copy(std::begin(ident), std::end(ident), file.begin());
  put(file, 16, 2, 2);  // executable
  put(file, 18, machine, 2);
  put(file, 20, 1, 4);
  std::copy(code.begin(), code.end(), file.begin() + CODE_OFFSET);
  put(file, elf.section_table_at, section_table, elf.word);
  put(file, elf.header_size_at, elf.header_size, 2);
  put(file, elf.section_entry_size_at, elf.section_entry_size, 2);
  put(file, elf.section_count_at, 2, 2);
  const std::size_t text = section_table + elf.section_entry_size;
  put(file, text + 4, 1, 4);  // PROGBITS
  put(file, text + elf.flags_at, 6, elf.word);  // ALLOC | EXECINSTR
  put(file, text + elf.offset_at, CODE_OFFSET, elf.word);
  put(file, text + elf.size_at, code.size(), elf.word);
  return file;
}

std::vector<std::uint8_t> synthetic_program(Machine machine, unsigned grown) {
  // Where each function starts, then the code itself.
  const unsigned unit = machine == Machine::x86_64 ? 1 : machine == Machine::arm ? 2 : 4;
  std::vector<std::uint64_t> starts(FUNCTIONS);
  std::uint64_t at = CODE_OFFSET;
  for (unsigned i = 0; i < FUNCTIONS; ++i) {
    starts[i] = at;
    at += FUNCTION_BYTES + (i == 20 ? grown * unit : 0);
  }
  std::vector<std::uint8_t> code;
  for (unsigned i = 0; i < FUNCTIONS; ++i) {
    const unsigned extra = i == 20 ? grown : 0;
    if (machine == Machine::x86_64) {
      x86_64_function(code, i, starts, extra);
    } else if (machine == Machine::arm) {
      thumb2_function(code, i, starts, extra);
    } else {
      arm64_function(code, i, starts, extra);
    }
  }

  if (machine == Machine::arm) return elf_file(ELF32, 40, code);
  return elf_file(ELF64, static_cast<std::uint16_t>(machine), code);
}

}  // namespace orvex::patch::testing
