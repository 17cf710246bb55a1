#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace orvex::platform {

// The four properties of a service unit the status shows.
struct ServiceProperties {
  std::string active_state;
  std::string sub_state;
  std::uint64_t main_pid = 0;
  std::uint64_t restarts = 0;
};

// What systemd told since the last wait: the units whose properties
// changed, or that anything may have changed (systemd reloaded, restarted
// or changed hands on the bus).
struct SystemdNews {
  std::vector<std::string> changed_units;
  bool everything = false;
};

// A client connection to systemd on the system bus (sd-bus). Used from one
// thread, but for wake(), which any thread may call.
class SystemdBus {
 public:
  // The system bus's address when nothing else is named.
  static constexpr std::string_view SYSTEM_BUS_ADDRESS = "unix:path=/run/dbus/system_bus_socket";

  // Connects to the bus at `address` (a D-Bus address). With `watched`
  // units: asks systemd to send its unit signals (Subscribe) and listens to
  // these units' PropertiesChanged, to systemd's Reloading and to the
  // changes of who owns systemd's name on the bus.
  [[nodiscard]] static Expected<std::unique_ptr<SystemdBus>> connect(std::string_view address,
                                                                     std::span<const std::string> watched);
  ~SystemdBus();
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  // The unit's properties now; nothing when systemd has no such unit; an
  // error when it could not be asked.
  [[nodiscard]] Expected<std::optional<ServiceProperties>> read(std::string_view unit);

  // Handles what arrived and waits up to `timeout` (or until wake()) for
  // more; an error once the connection is lost.
  [[nodiscard]] Expected<SystemdNews> wait(std::chrono::milliseconds timeout);

  // Makes a wait in progress return now.
  void wake();

 private:
  struct Connection;
  explicit SystemdBus(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace orvex::platform
