#include "main/entry.hpp"

#include <unistd.h>

#include "grpc/server.hpp"
#include "main/cli.hpp"
#include "main/one_shot.hpp"
#include "main/runtime.hpp"
#include "main/progress_line.hpp"
#include "platform/signal_hold.hpp"

namespace orvex::cli {

namespace {

constexpr int MAIN_TASK_FAILED = 1;
constexpr int RUNTIME_FAILED = 101;

}  // namespace

int updater_main(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  platform::install_process_signal_handling();
  auto runtime = Runtime::build();
  if (!runtime) {
    err << "Failed building the Runtime: " << runtime.error().one_line() << '\n' << std::flush;
    return RUNTIME_FAILED;
  }

  const ParseOutcome parsed = parse_updater_args(argv, out, err);
  if (!parsed.args) return parsed.exit_status;

  if (is_one_shot(*parsed.args)) {
    return run_one_shot(*parsed.args, out, err, {.err_terminal_columns = terminal_columns(STDERR_FILENO), .update = {}});
  }

  if (auto served = grpc::run_server((*runtime)->io()); !served) {
    err << served.error().report() << std::flush;
    return MAIN_TASK_FAILED;
  }
  return 0;
}

}  // namespace orvex::cli
