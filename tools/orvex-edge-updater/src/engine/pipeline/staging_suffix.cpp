#include "engine/pipeline/staging_suffix.hpp"

#include <algorithm>
#include <array>
#include <ctime>

namespace orvex::engine {

std::string StagingSuffix::decimal() const {
  // Long division by 10 over four 32-bit limbs, most significant first, so
  // every intermediate fits in 64 bits.
  std::array<std::uint32_t, 4> limbs{static_cast<std::uint32_t>(high >> 32), static_cast<std::uint32_t>(high),
                                     static_cast<std::uint32_t>(low >> 32), static_cast<std::uint32_t>(low)};
  std::string digits;
  do {
    std::uint64_t remainder = 0;
    for (auto& limb : limbs) {
      const std::uint64_t current = (remainder << 32) | limb;
      limb = static_cast<std::uint32_t>(current / 10);
      remainder = current % 10;
    }
    digits.push_back(static_cast<char>('0' + remainder));
  } while (std::any_of(limbs.begin(), limbs.end(), [](std::uint32_t limb) { return limb != 0; }));
  std::reverse(digits.begin(), digits.end());
  return digits;
}

StagingSuffix staging_suffix() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return {};
  // time_t is 32 bits on armhf: widen before multiplying.
  const auto milliseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec / 1'000'000);
  return {0, milliseconds};
}

}  // namespace orvex::engine
