#pragma once

#include <cstddef>
#include <optional>
#include <ostream>

#include "engine/plan.hpp"
#include "main/cli.hpp"
#include "main/settings.hpp"

namespace orvex::cli {

struct OneShotOptions {
  // The width of standard error when it is a terminal, where downloads of
  // the real pipeline may draw a live progress line on `err`; nothing otherwise.
  std::optional<std::size_t> err_terminal_columns;
  // The terminal type (TERM), for whether a live line can be drawn.
  std::optional<std::string> terminal_type;
  // A stand-in for the per-binary pipeline (tests); empty: the real one.
  engine::UpdateStep update;
};

// Runs one update plan for the targets on the command line with the given
// settings. Progress lines go to `out` as they happen, a failure to `err`.
// Returns the exit status: 0 done, 1 the plan failed, 2 the target list was
// rejected.
[[nodiscard]] int run_one_shot(const UpdaterArgs& args, const Settings& settings, std::ostream& out,
                               std::ostream& err, const OneShotOptions& options = {});

}  // namespace orvex::cli
