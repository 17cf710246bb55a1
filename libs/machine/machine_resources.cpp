/*
 * Asks the system for usable cores and available memory, with a fallback or an empty result when
 * it gives no answer.
 */
#include "machine/machine_resources.hpp"

#include <sched.h>

#include <fstream>
#include <string>
#include <thread>

namespace orvex::machine {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the number is unknown.
  return count == 0 ? 1 : count;
}

std::optional<std::uint64_t> available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  std::uint64_t kibibytes = 0;
  std::string unit;
  while (meminfo >> name >> kibibytes) {
    std::getline(meminfo, unit);
    // The figure is in KiB: 2048 becomes 2097152 bytes.
    if (name == "MemAvailable:") return kibibytes * 1024;
  }
  return std::nullopt;
}

}  // namespace orvex::machine
