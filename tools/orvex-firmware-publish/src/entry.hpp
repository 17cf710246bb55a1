#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "settings.hpp"

namespace orvex::publish {

// The wall clock in unix seconds: the time of signatures and of the index.
using UnixClock = std::function<std::uint64_t()>;
[[nodiscard]] UnixClock system_unix_clock();

// The whole program behind main(): parses the command line, checks every
// input, then publishes under the tree's lock. Returns the exit status.
[[nodiscard]] int publisher_main(std::span<const std::string> argv, const Environment& environment,
                                 const UnixClock& clock, std::ostream& out, std::ostream& err);

}  // namespace orvex::publish
