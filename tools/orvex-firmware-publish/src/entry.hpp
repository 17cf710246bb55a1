#pragma once

#include <ostream>
#include <span>
#include <string>

#include "settings.hpp"

namespace orvex::publish {

// The whole program behind main(): parses the command line, checks every
// input, then publishes under the tree's lock. Returns the exit status.
[[nodiscard]] int publisher_main(std::span<const std::string> argv, const Environment& environment,
                                 std::ostream& out, std::ostream& err);

}  // namespace orvex::publish
