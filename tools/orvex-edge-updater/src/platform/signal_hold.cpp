#include "platform/signal_hold.hpp"

#include <signal.h>

#include <array>
#include <atomic>

namespace orvex::platform {

namespace {

constexpr std::array<int, 3> HELD_SIGNALS{SIGINT, SIGTERM, SIGHUP};

std::atomic<int> active_holds{0};
// The first held signal that arrived during the holds (0: none).
std::atomic<int> held_signal{0};

// Gives `signal_number` its default effect now: for these three signals the
// process ends by it.
void act_by_default(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
}

void act_on_held_signal() {
  if (const int pending = held_signal.exchange(0); pending != 0) act_by_default(pending);
}

extern "C" void on_termination_signal(int signal_number) {
  if (active_holds.load() == 0) {
    act_by_default(signal_number);
    return;
  }
  int none = 0;
  held_signal.compare_exchange_strong(none, signal_number);
  // The last hold may have ended between the check and the record; then
  // nobody else will act on it.
  if (active_holds.load() == 0) act_on_held_signal();
}

}  // namespace

void install_process_signal_handling() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction hold {};
  hold.sa_handler = on_termination_signal;
  sigemptyset(&hold.sa_mask);
  for (const int signal_number : HELD_SIGNALS) sigaddset(&hold.sa_mask, signal_number);
  hold.sa_flags = SA_RESTART;
  for (const int signal_number : HELD_SIGNALS) ::sigaction(signal_number, &hold, nullptr);
}

bool termination_requested() { return held_signal.load() != 0; }

SignalHold::SignalHold() { active_holds.fetch_add(1); }

SignalHold::~SignalHold() {
  if (active_holds.fetch_sub(1) == 1) act_on_held_signal();
}

}  // namespace orvex::platform
