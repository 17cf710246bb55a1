// Applying a patch read from untrusted bytes. The input is the patch; its
// base is a fixed 6000-byte build, whose size and sha256 are written into
// the header so that the body is reached. Whatever comes in, applying
// returns (never crashes, hangs or allocates without bound), and when it
// succeeds the result has exactly the size and sha256 the header names.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "patch/patch.hpp"
#include "patch/patch_format.hpp"
#include "patch/sha256.hpp"
#include "files/unique_fd.hpp"

using orvex::fuzz::require;
using orvex::files::UniqueFd;

namespace {

// Keeps each run quick: a patch may announce a huge result.
constexpr std::uint64_t LARGEST_RESULT = 1 << 20;

// The same bytes as fuzz/make_patch_seeds makes its seeds from.
std::vector<std::uint8_t> fixed_base() {
  std::vector<std::uint8_t> base(6000);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
  return base;
}

UniqueFd file_with(const std::vector<std::uint8_t>& bytes) {
  UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  require(fd.valid(), "memfd_create works");
  require(::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "memfd write works");
  return fd;
}

std::vector<std::uint8_t> contents(int fd) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  require(::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "memfd read works");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> base = fixed_base();
  static const orvex::patch::Sha256Digest base_digest = orvex::patch::sha256_of(base);

  std::vector<std::uint8_t> patch(data, data + size);
  if (patch.size() >= 56) {
    for (unsigned i = 0; i < 8; ++i) patch[16 + i] = static_cast<std::uint8_t>(base.size() >> (8 * i));
    std::copy(base_digest.begin(), base_digest.end(), patch.begin() + 24);
  }
  if (const auto header = orvex::patch::decode_header(patch); header && header->result_size > LARGEST_RESULT) {
    return 0;
  }

  const UniqueFd base_fd = file_with(base);
  const UniqueFd patch_fd = file_with(patch);
  const UniqueFd result_fd(::memfd_create("fuzz-result", MFD_CLOEXEC));
  require(result_fd.valid(), "memfd_create works");
  const auto applied = orvex::patch::apply_patch(base_fd.get(), patch_fd.get(), result_fd.get());
  const auto header = orvex::patch::read_patch_header(patch_fd.get());
  require(applied.has_value() <= header.has_value(), "an applied patch has a readable header");
  if (!applied) return 0;
  const std::vector<std::uint8_t> result = contents(result_fd.get());
  require(result.size() == applied->result_size, "the result has the header's size");
  require(orvex::patch::hex_text(orvex::patch::sha256_of(result)) == applied->result_sha256,
          "the result has the header's sha256");
  require(header->result_sha256 == applied->result_sha256, "apply returns the header it read");
  return 0;
}
