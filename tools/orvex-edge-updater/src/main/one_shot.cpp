#include "main/one_shot.hpp"

#include "common/environment.hpp"
#include "engine/catalogue.hpp"

namespace orvex::cli {

namespace {

constexpr int PLAN_FAILED = 1;
constexpr int TARGETS_REJECTED = 2;

// JSON lines only for exactly "1"; anything else, or nothing, means text.
bool progress_as_json_lines() { return env_text("ORVEX_EDGE_UPDATER_PROGRESS_JSONL") == "1"; }

}  // namespace

int run_one_shot(const UpdaterArgs& args, std::ostream& out, std::ostream& err,
                 const engine::UpdateStep& update) {
  const auto targets = engine::ordered_target_binaries(args.all, args.binary);
  if (!targets) {
    err << targets.error().one_line() << '\n' << std::flush;
    return TARGETS_REJECTED;
  }

  const bool json_lines = progress_as_json_lines();
  // Flushed per line so a pipe or log collector sees each step as it happens.
  const engine::ProgressSink print = [&out, json_lines](std::string_view line, engine::ProgressEvent event) {
    if (json_lines) {
      out << engine::event_text(event) << '\n' << std::flush;
    } else {
      out << line << '\n' << std::flush;
    }
  };

  if (auto result = engine::run_plan(*targets, args.base_url, print, update); !result) {
    err << result.error().one_line() << '\n' << std::flush;
    return PLAN_FAILED;
  }
  return 0;
}

}  // namespace orvex::cli
