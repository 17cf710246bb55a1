// The unit state cache's source in the program: systemd on the system bus.
#include <mutex>
#include <utility>

#include "engine/records/unit_state_cache.hpp"
#include "platform/systemd_bus.hpp"

namespace orvex::engine {

namespace {

// Apart from wake(), the methods belong to one thread, the only one that replaces bus_. That is
// why read() and wait() use bus_ without the mutex, while connect() takes it for each change.
class SystemdBusSource final : public UnitStateSource {
 public:
  explicit SystemdBusSource(std::string address) : address_(std::move(address)) {}

  Expected<void> connect(std::span<const std::string> watched) override {
    {
      const std::lock_guard lock(mutex_);
      // The old connection is dropped first, so if the new one fails bus_ stays null and read()
      // and wait() return an error.
      bus_.reset();
    }
    // Connecting runs without the mutex, so a wake() meanwhile is not held up; it finds bus_ null
    // and does nothing.
    auto bus = platform::SystemdBus::connect(address_, watched);
    if (!bus) return std::move(bus).error();
    const std::lock_guard lock(mutex_);
    bus_ = std::move(*bus);
    return {};
  }

  Expected<std::optional<UnitState>> read(std::string_view unit) override {
    if (!bus_) return Error("not connected to the system bus");
    auto properties = bus_->read(unit);
    if (!properties) return std::move(properties).error();
    // Success with an empty value: systemd has no such unit, which callers must keep apart from a
    // failed read.
    if (!*properties) return std::optional<UnitState>();
    return std::optional<UnitState>(UnitState{.active_state = std::move((*properties)->active_state),
                                              .sub_state = std::move((*properties)->sub_state),
                                              .main_pid = (*properties)->main_pid,
                                              .restarts = (*properties)->restarts});
  }

  Expected<UnitNews> wait(std::chrono::milliseconds timeout) override {
    if (!bus_) return Error("not connected to the system bus");
    auto news = bus_->wait(timeout);
    if (!news) return std::move(news).error();
    return UnitNews{.changed = std::move(news->changed_units), .everything = news->everything};
  }

  void wake() override {
    const std::lock_guard lock(mutex_);
    if (bus_) bus_->wake();
  }

 private:
  const std::string address_;
  // Guards bus_ against wake() from another thread while connect() replaces it.
  std::mutex mutex_;
  std::unique_ptr<platform::SystemdBus> bus_;
};

}  // namespace

std::unique_ptr<UnitStateSource> systemd_bus_source(std::string address) {
  return std::make_unique<SystemdBusSource>(std::move(address));
}

}  // namespace orvex::engine
