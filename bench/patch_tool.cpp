// The binary patch library as a command, for bench/run-patches:
//   orvex-bench-patch make [--no-filter] [--zstd-only] [--format-2] BASE RESULT PATCH
//   orvex-bench-patch apply BASE PATCH RESULT   (the result flushed to disk)
//   orvex-bench-patch copy FROM TO              (a flushed copy: the yardstick)
//   orvex-bench-patch idle                      (does nothing: the idle size)
// Prints the time the library took, in seconds, on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "patch/make_options.hpp"
#include "patch/patch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage() {
  std::fputs(
      "usage: orvex-bench-patch make [--no-filter] [--zstd-only] [--format-2] BASE RESULT PATCH\n"
      "       orvex-bench-patch apply BASE PATCH RESULT | copy FROM TO | idle\n",
      stderr);
  return 2;
}

int make(std::vector<std::string_view> args) {
  orvex::patch::MakeOptions options;
  for (; !args.empty() && args.front().starts_with("--"); args.erase(args.begin())) {
    if (args.front() == "--no-filter") {
      options.code_filter = false;
    } else if (args.front() == "--zstd-only") {
      options.bzip2 = false;
    } else if (args.front() == "--format-2") {
      options.format_version = 2;
    } else {
      return usage();
    }
  }
  if (args.size() != 3) return usage();
  const auto base = read_whole(args[0].data());
  const auto result = read_whole(args[1].data());
  const auto start = Clock::now();
  const auto patch = orvex::patch::make_patch_with(base, result, options);
  const double took = seconds_since(start);
  if (!patch) {
    std::fprintf(stderr, "make: %s\n", patch.error().one_line().c_str());
    return 1;
  }
  std::ofstream out(args[2].data(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(patch->data()), static_cast<std::streamsize>(patch->size()));
  std::printf("%.3f\n", took);
  return out ? 0 : 1;
}

int apply(const std::vector<std::string_view>& args) {
  if (args.size() != 3) return usage();
  const int base = ::open(args[0].data(), O_RDONLY | O_CLOEXEC);
  const int patch = ::open(args[1].data(), O_RDONLY | O_CLOEXEC);
  const int result = ::open(args[2].data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (base < 0 || patch < 0 || result < 0) {
    std::perror("apply: open");
    return 1;
  }
  const auto start = Clock::now();
  const auto applied = orvex::patch::apply_patch(base, patch, result);
  if (!applied) {
    std::fprintf(stderr, "apply: %s\n", applied.error().one_line().c_str());
    return 1;
  }
  if (::fsync(result) != 0 || ::close(result) != 0) {
    std::perror("apply: fsync");
    return 1;
  }
  std::printf("%.3f\n", seconds_since(start));
  return 0;
}

// The yardstick of applying: the new build copied through a 64 KiB buffer
// and flushed, as applying writes and flushes it (also under qemu, where
// the system's dd is of the host).
int copy(const std::vector<std::string_view>& args) {
  if (args.size() != 2) return usage();
  const int from = ::open(args[0].data(), O_RDONLY | O_CLOEXEC);
  const int to = ::open(args[1].data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (from < 0 || to < 0) {
    std::perror("copy: open");
    return 1;
  }
  const auto start = Clock::now();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      std::perror("copy: read");
      return 1;
    }
    if (got == 0) break;
    if (::write(to, buffer.data(), static_cast<std::size_t>(got)) != got) {
      std::perror("copy: write");
      return 1;
    }
  }
  if (::fsync(to) != 0 || ::close(to) != 0) {
    std::perror("copy: fsync");
    return 1;
  }
  std::printf("%.3f\n", seconds_since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string_view command = args.front();
  args.erase(args.begin());
  if (command == "make") return make(args);
  if (command == "apply") return apply(args);
  if (command == "copy") return copy(args);
  if (command == "idle") return 0;
  return usage();
}
