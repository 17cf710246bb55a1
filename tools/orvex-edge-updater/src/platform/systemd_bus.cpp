/*
 * Reads service state from systemd over D-Bus and waits for signals that it may have changed.
 * connect() opens the bus and, when there are units to watch, registers signal handlers and then
 * subscribes. The handlers only take notes in the connection's news and flags; they run inside
 * process(), which wait() calls before and after it polls. read() makes blocking calls on the same
 * connection, and wake() ends a poll through an eventfd.
 */
#include "platform/systemd_bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include "files/unique_fd.hpp"

namespace orvex::platform {

namespace {

constexpr const char* SYSTEMD = "org.freedesktop.systemd1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char* MANAGER = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT_PATH_PREFIX = "/org/freedesktop/systemd1/unit";
constexpr const char* UNIT = "org.freedesktop.systemd1.Unit";
constexpr const char* SERVICE = "org.freedesktop.systemd1.Service";
// A call systemd does not answer in this time fails, as `timeout 10
// systemctl show` does.
constexpr std::uint64_t CALL_BOUND_USEC = 10'000'000;

struct BusUnref {
  // Sends what is still queued, then closes the connection and drops the reference.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// sd-bus returns encoded paths and string properties in malloc'd memory, so they need free() and
// not delete.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// An sd_bus_error freed at the end of its scope.
struct CallError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { sd_bus_error_free(&error); }
  // Prefers the message that came with the D-Bus error. When there is none, the text comes from
  // code, a negative errno as sd-bus returns it.
  [[nodiscard]] Error as_error(int code, std::string context) const {
    const std::string text = error.message != nullptr ? std::string(error.message) : errno_error(-code).message();
    return Error(text).with_context(std::move(context));
  }
};

}  // namespace

// Everything the handlers touch. They get its address as their user data, so it must not move
// while the bus lives; only the unique_ptr to it is passed on.
struct SystemdBus::Connection {
  BusPtr bus;
  files::UniqueFd wake_fd;
  // Encoded object path to unit name, because a signal carries only the path.
  std::map<std::string, std::string> unit_of_path;
  SystemdNews news;
  // Set by the owner handler and acted on in process(), so no blocking call is made from inside a
  // handler.
  bool subscribe_again = false;

  [[nodiscard]] Expected<void> subscribe() {
    const std::string context = "Subscribe to systemd's unit signals";
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call, SYSTEMD, MANAGER_PATH, MANAGER, "Subscribe");
    if (r < 0) return errno_error(-r).with_context(context);
    const std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(call, sd_bus_message_unref);
    // Where no systemd owns the name (a container), the bus must not try to
    // start one for every attempt.
    r = sd_bus_message_set_auto_start(call, 0);
    if (r < 0) return errno_error(-r).with_context(context);
    CallError error;
    // A timeout of 0 selects the connection's default, the bound set in connect().
    r = sd_bus_call(bus.get(), call, 0, &error.error, nullptr);
    // A systemd that kept this client's subscription across its restart.
    if (r < 0 && !sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.AlreadySubscribed")) {
      return error.as_error(r, context);
    }
    return {};
  }

  static int on_properties_changed(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& connection = *static_cast<Connection*>(self);
    const char* path = sd_bus_message_get_path(message);
    if (path == nullptr) return 0;
    if (auto found = connection.unit_of_path.find(path); found != connection.unit_of_path.end()) {
      // Nothing is merged here: a unit that sends two signals before wait() returns is listed
      // twice.
      connection.news.changed_units.push_back(found->second);
    }
    // Zero lets sd-bus offer the message to other handlers too; a positive value would end its
    // dispatch.
    return 0;
  }

  static int on_reloading(sd_bus_message*, void* self, sd_bus_error*) {
    // systemd signals both the start and the end of a reload. The argument that tells them apart
    // is not read, so either one marks everything as changed.
    static_cast<Connection*>(self)->news.everything = true;
    return 0;
  }

  // systemd left the bus or came back (a restart): nothing known holds, and
  // a new systemd must be asked again for its signals.
  static int on_owner_changed(sd_bus_message*, void* self, sd_bus_error*) {
    auto& connection = *static_cast<Connection*>(self);
    connection.news.everything = true;
    connection.subscribe_again = true;
    return 0;
  }

  // Registers every match before subscribing, so that signals systemd sends because of the
  // subscription already find their handlers.
  [[nodiscard]] Expected<void> watch(std::span<const std::string> units) {
    for (const std::string& unit : units) {
      char* encoded = nullptr;
      // Encoding escapes characters that object paths do not allow: "a.service" becomes
      // ".../unit/a_2eservice".
      if (const int r = sd_bus_path_encode(UNIT_PATH_PREFIX, unit.c_str(), &encoded); r < 0) {
        return errno_error(-r).with_context("object path of " + unit);
      }
      const Text path(encoded);
      unit_of_path.emplace(path.get(), unit);
      // With no slot requested, the match lasts as long as the bus object.
      if (const int r = sd_bus_match_signal(bus.get(), nullptr, SYSTEMD, path.get(), "org.freedesktop.DBus.Properties",
                                            "PropertiesChanged", on_properties_changed, this);
          r < 0) {
        return errno_error(-r).with_context("listen to the changes of " + unit);
      }
    }
    if (const int r = sd_bus_match_signal(bus.get(), nullptr, SYSTEMD, MANAGER_PATH, MANAGER, "Reloading",
                                          on_reloading, this);
        r < 0) {
      return errno_error(-r).with_context("listen to systemd's reloads");
    }
    // The bus daemon itself sends this signal, for any name; arg0 narrows it to systemd's.
    if (const int r = sd_bus_add_match(bus.get(), nullptr,
                                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                       "arg0='org.freedesktop.systemd1'",
                                       on_owner_changed, this);
        r < 0) {
      return errno_error(-r).with_context("listen to systemd's restarts");
    }
    return subscribe();
  }

  // Handles every message already received; an error once the bus is lost.
  [[nodiscard]] Expected<void> process() {
    for (;;) {
      // Each call handles at most one message and returns 0 when there is nothing left to do,
      // hence the loop.
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) return errno_error(-r).with_context("the system bus");
      if (r == 0) break;
    }
    // A connection can be closed without sd_bus_process having returned an error.
    if (sd_bus_is_open(bus.get()) <= 0) return Error("the system bus closed the connection");
    if (subscribe_again) {
      // Cleared before the call, so one owner change leads to one attempt; a failure goes back to
      // the caller of wait().
      subscribe_again = false;
      if (auto subscribed = subscribe(); !subscribed) return subscribed;
    }
    return {};
  }
};

SystemdBus::SystemdBus(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Defaulted here, where Connection is a complete type, as its unique_ptr needs to delete it.
SystemdBus::~SystemdBus() = default;

Expected<std::unique_ptr<SystemdBus>> SystemdBus::connect(std::string_view address,
                                                           std::span<const std::string> watched) {
  const std::string context = "connect to the system bus at " + std::string(address);
  auto connection = std::make_unique<Connection>();
  sd_bus* bus = nullptr;
  if (const int r = sd_bus_new(&bus); r < 0) return errno_error(-r).with_context(context);
  // Owned from here on, so each early return below also releases the bus.
  connection->bus.reset(bus);
  const std::string address_text(address);
  int r = sd_bus_set_address(bus, address_text.c_str());
  // Makes sd-bus send the Hello call that a message bus expects first. These settings must come
  // before sd_bus_start, and the first failure skips the remaining steps.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, CALL_BOUND_USEC);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return errno_error(-r).with_context(context);
  // Non-blocking, so neither draining it in wait() nor writing to it in wake() can hang.
  connection->wake_fd = files::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!connection->wake_fd.valid()) return errno_error(errno).with_context("eventfd");
  // With no units to watch there are no matches and no subscription; read() works all the same.
  if (!watched.empty()) {
    if (auto watching = connection->watch(watched); !watching) return std::move(watching).error();
  }
  return std::unique_ptr<SystemdBus>(new SystemdBus(std::move(connection)));
}

// Fetches two strings from the Unit interface, then two numbers from the Service interface, one
// call each. A unit systemd does not know gives an empty optional, while other failures are
// errors.
Expected<std::optional<ServiceProperties>> SystemdBus::read(std::string_view unit) {
  const std::string name(unit);
  const std::string context = "read " + name + " from systemd over D-Bus";
  char* encoded = nullptr;
  if (const int r = sd_bus_path_encode(UNIT_PATH_PREFIX, name.c_str(), &encoded); r < 0) {
    return errno_error(-r).with_context(context);
  }
  const Text path(encoded);
  sd_bus* bus = connection_->bus.get();
  CallError error;
  ServiceProperties properties;
  for (auto [member, into] : {std::pair{"ActiveState", &properties.active_state},
                              std::pair{"SubState", &properties.sub_state}}) {
    // A malloc'd string; the temporary Text frees it at the end of the statement that assigns it.
    char* value = nullptr;
    if (const int r = sd_bus_get_property_string(bus, SYSTEMD, path.get(), UNIT, member, &error.error, &value); r < 0) {
      if (sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.NoSuchUnit")) return std::nullopt;
      return error.as_error(r, context);
    }
    *into = Text(value).get();
  }
  for (auto [member, into] : {std::pair{"MainPID", &properties.main_pid}, std::pair{"NRestarts", &properties.restarts}}) {
    std::uint32_t value = 0;
    // Type 'u' is D-Bus's unsigned 32-bit integer, so value must be exactly that wide.
    if (const int r = sd_bus_get_property_trivial(bus, SYSTEMD, path.get(), SERVICE, member, &error.error, 'u', &value);
        r < 0) {
      if (sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.NoSuchUnit")) return std::nullopt;
      return error.as_error(r, context);
    }
    *into = value;
  }
  return properties;
}

// Returns as soon as there is news, and otherwise after one poll. The result can be empty: after a
// timeout, a wake(), an interrupting signal or a message that concerns no watched unit.
Expected<SystemdNews> SystemdBus::wait(std::chrono::milliseconds timeout) {
  Connection& connection = *connection_;
  connection.news = {};
  // Signals that arrived during a blocking call, such as those in read(), already sit in sd-bus's
  // queue. The socket would not show them as readable, so they are handled before polling.
  if (auto processed = connection.process(); !processed) return std::move(processed).error();
  if (connection.news.everything || !connection.news.changed_units.empty()) return std::move(connection.news);

  sd_bus* bus = connection.bus.get();
  const int bus_fd = sd_bus_get_fd(bus);
  const int events = sd_bus_get_events(bus);
  if (bus_fd < 0 || events < 0) return errno_error(-(bus_fd < 0 ? bus_fd : events)).with_context("the system bus");
  auto wait_ms = timeout.count();
  std::uint64_t until_usec = 0;
  // sd-bus may need to run before the caller's timeout. It gives an absolute time, with UINT64_MAX
  // for none.
  if (sd_bus_get_timeout(bus, &until_usec) > 0 && until_usec != UINT64_MAX) {
    // sd-bus counts on CLOCK_MONOTONIC, which is the steady clock's.
    const auto now_usec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // Rounded up: 2500 microseconds left become 3 ms, as 2 ms would wake too early and poll again.
    // A time already past gives 0.
    const auto bus_ms = until_usec > now_usec ? static_cast<long long>((until_usec - now_usec + 999) / 1000) : 0LL;
    if (bus_ms < wait_ms) wait_ms = bus_ms;
  }
  pollfd fds[2] = {{bus_fd, static_cast<short>(events), 0}, {connection.wake_fd.get(), POLLIN, 0}};
  // An interrupted poll leaves both revents at 0 and continues as if nothing had arrived.
  if (::poll(fds, 2, static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
    return errno_error(errno).with_context("wait for the system bus");
  }
  // One read resets the counter, so several wake() calls end a single wait. A wake() made before
  // the poll still counts, because the counter stays set until read.
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!::read(connection.wake_fd.get(), &count, sizeof count);
  }
  if (auto processed = connection.process(); !processed) return std::move(processed).error();
  return std::move(connection.news);
}

// Touches only the eventfd and never the sd_bus object, which must not be used by two threads at
// once.
void SystemdBus::wake() {
  const std::uint64_t one = 1;
  (void)!::write(connection_->wake_fd.get(), &one, sizeof one);
}

}  // namespace orvex::platform
