#pragma once

#include <ostream>

#include "engine/plan.hpp"
#include "main/cli.hpp"

namespace orvex::cli {

// Runs one update plan for the targets on the command line. Progress lines
// go to `out` as they happen, a failure to `err`. Returns the exit status:
// 0 done, 1 the plan failed, 2 the target list was rejected.
[[nodiscard]] int run_one_shot(const UpdaterArgs& args, std::ostream& out, std::ostream& err,
                               const engine::UpdateStep& update = engine::run_update);

}  // namespace orvex::cli
