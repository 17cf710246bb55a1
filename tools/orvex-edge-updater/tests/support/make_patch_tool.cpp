// orvex-test-make-patch BINARY BASE RESULT DIR: writes the patch from the
// build in file BASE to the one in RESULT into DIR, under the name a device
// that runs BASE asks for, and prints that name. For the device test bed,
// which serves a firmware tree the way the fleet's publisher writes one.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "patch/patch.hpp"
#include "files/file_digest.hpp"

namespace {

bool read_whole(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && in.is_open();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: orvex-test-make-patch BINARY BASE RESULT DIR\n";
    return 2;
  }
  std::vector<std::uint8_t> base;
  std::vector<std::uint8_t> result;
  if (!read_whole(argv[2], base) || !read_whole(argv[3], result)) {
    std::cerr << "cannot read " << argv[2] << " or " << argv[3] << "\n";
    return 1;
  }
  auto patch = orvex::patch::make_patch(base, result);
  orvex::files::FileDigestCache digests;
  auto facts = digests.facts(argv[2]);
  if (!patch || !facts || !*facts) {
    std::cerr << (patch ? std::string("cannot hash ") + argv[2] : patch.error().one_line()) << "\n";
    return 1;
  }
  const std::string name = orvex::patch::patch_object_name(argv[1], (*facts)->sha256);
  std::ofstream out(std::string(argv[4]) + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(patch->data()), static_cast<std::streamsize>(patch->size()));
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[4] << "/" << name << "\n";
    return 1;
  }
  std::cout << name << "\n";
  return 0;
}
