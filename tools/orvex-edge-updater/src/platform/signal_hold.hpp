#pragma once

namespace orvex::platform {

// Sets the process's signal dispositions once, at start: SIGPIPE is ignored
// (a closed output pipe becomes a failed write, not the end of the process),
// and SIGINT, SIGTERM and SIGHUP get a handler that gives them their default
// effect at once, or, while a SignalHold exists in any thread, as soon as
// the last hold ends.
void install_process_signal_handling();

// While any SignalHold lives, SIGINT, SIGTERM and SIGHUP are recorded
// instead of acted on; when the last one ends, a recorded signal ends the
// process with its default effect. Keeps a stopped service from being left
// stopped by an operator's Ctrl-C or a service manager's stop. Without
// install_process_signal_handling() it changes nothing.
class SignalHold;

// Whether SIGINT, SIGTERM or SIGHUP has arrived and is held until the last
// hold ends: the process is ending, so no new work should begin.
[[nodiscard]] bool termination_requested();

class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

}  // namespace orvex::platform
