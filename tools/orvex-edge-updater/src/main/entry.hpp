#pragma once

#include <ostream>
#include <span>
#include <string>

namespace orvex::cli {

// The whole program behind main(): builds the runtime, parses the command
// line and runs the chosen mode. Returns the process exit status.
[[nodiscard]] int updater_main(std::span<const std::string> argv, std::ostream& out, std::ostream& err);

}  // namespace orvex::cli
