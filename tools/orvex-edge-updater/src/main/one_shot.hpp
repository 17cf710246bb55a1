#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <optional>
#include <ostream>

#include "engine/records/audit.hpp"
#include "engine/pipeline/plan.hpp"
#include "main/cli.hpp"
#include "main/settings.hpp"

namespace orvex::cli {

struct OneShotOptions {
  // The width of standard error when it is a terminal, where downloads of
  // the real pipeline may draw a live progress line on `err`; nothing otherwise.
  std::optional<std::size_t> err_terminal_columns;
  // The terminal type (TERM), for whether a live line can be drawn.
  std::optional<std::string> terminal_type;
  // A stand-in for the per-binary pipeline (tests); empty: the real one,
  // whose outcome is kept as each binary's last update in the state
  // directory.
  engine::UpdateStep update;
  // Receives the plan's record when it ends (the journal, in the program);
  // may be empty.
  std::function<void(const engine::PlanRecord& record)> audit;
  // The user the program runs as, for the plan's record.
  std::string user;
};

// Runs one update plan for the targets on the command line with the given
// settings. Progress lines go to `out` as they happen, a failure to `err`.
// Returns the exit status: 0 done, 1 the plan failed, 2 the target list was
// rejected.
[[nodiscard]] int run_one_shot(const UpdaterArgs& args, const Settings& settings, std::ostream& out,
                               std::ostream& err, const OneShotOptions& options = {});

}  // namespace orvex::cli
