// The systemd client against a fake systemd on a private bus (dbus-daemon):
// properties read, a missing unit, the signals it listens to, systemd
// leaving the bus and coming back, the bus going away.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/systemd_bus.hpp"
#include "support/testing.hpp"

// Handed to posix_spawn() below, so that dbus-daemon runs with the test process's own environment.
extern char** environ;

namespace orvex::platform {
namespace {

using namespace std::chrono_literals;

// Units live below this path under an encoded name: sd_bus_path_encode() turns "a.service" into
// ".../unit/a_2eservice", and find_unit() decodes it again.
constexpr const char* UNIT_PATH = "/org/freedesktop/systemd1/unit";

// systemd as far as the client uses it: units' Unit and Service properties
// (an unknown unit is NoSuchUnit), the manager's Subscribe and Reloading.
// Runs its connection on a thread of its own; the test changes it through
// do_on_bus().
class FakeSystemd {
 public:
  // Tests fill this by position: {"active", "running", 42, 1} sets main_pid to 42 and restarts to
  // 1, so the order of the fields matters.
  struct Unit {
    std::string active_state, sub_state;
    std::uint32_t main_pid = 0, restarts = 0;
  };

  // Returns only once the bus thread has asked for systemd's name, so a client that connects
  // afterwards finds a systemd to call.
  explicit FakeSystemd(std::string address) : address_(std::move(address)) { start(); }
  ~FakeSystemd() { stop(); }

  // Leaves the bus and comes back with a new connection (a restart).
  void restart() {
    // Units and the Subscribe count outlive the old connection, which is why the tests expect a
    // count of 2 after one restart.
    stop();
    start();
  }
  // Only queues the action. The bus thread runs it later, because an sd_bus connection must not be
  // used from two threads at once; a test sees the effect through the client, not on return from
  // here.
  void do_on_bus(std::function<void(sd_bus*)> action) {
    std::unique_lock lock(mutex_);
    actions_.push_back(std::move(action));
  }
  void set_unit(const std::string& name, Unit unit, bool signal) {
    {
      // The lock ends with this block: do_on_bus() takes the same mutex, which is not recursive,
      // and would deadlock if it were still held.
      const std::lock_guard lock(mutex_);
      units_[name] = std::move(unit);
    }
    // Without the signal the new values are there to be read but nobody is told, which suits a
    // unit set up before the client connects.
    if (!signal) return;
    do_on_bus([name](sd_bus* bus) {
      char* path = nullptr;
      ASSERT_GE(sd_bus_path_encode(UNIT_PATH, name.c_str(), &path), 0);
      // No values are passed here: sd-bus fetches them through find_unit() and string_property(),
      // so the unit has to be stored before this runs. Only the Unit interface is announced, even
      // when just the PID or the restart count differs.
      EXPECT_GE(sd_bus_emit_properties_changed(bus, path, "org.freedesktop.systemd1.Unit", "ActiveState", "SubState",
                                               nullptr),
                0);
      std::free(path);
    });
  }
  int subscribes() const { return subscribes_.load(); }

 private:
  void start() {
    // Both flags are reset because a restart comes through here again; a stopping_ left true would
    // end the new thread's loop at once.
    stopping_ = false;
    ready_ = false;
    thread_ = std::thread([this] { run(); });
    while (!ready_) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    sd_bus* bus = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    EXPECT_GE(sd_bus_set_address(bus, address_.c_str()), 0);
    // A connection made with sd_bus_new() and an address is a plain peer link by default. This
    // makes it greet the daemon and get a unique name, without which it could not own a well-known
    // one.
    EXPECT_GE(sd_bus_set_bus_client(bus, 1), 0);
    EXPECT_GE(sd_bus_start(bus), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                       MANAGER_VTABLE, this),
              0);
    // A fallback table answers for any path below UNIT_PATH. find_unit() gets the fake as its
    // userdata and replaces it with the Unit, which the property getters then receive; the
    // manager's table has no such step, so subscribe() gets the fake itself.
    EXPECT_GE(sd_bus_add_fallback_vtable(bus, nullptr, UNIT_PATH, "org.freedesktop.systemd1.Unit", UNIT_VTABLE,
                                         find_unit, this),
              0);
    EXPECT_GE(sd_bus_add_fallback_vtable(bus, nullptr, UNIT_PATH, "org.freedesktop.systemd1.Service",
                                         SERVICE_VTABLE, find_unit, this),
              0);
    // The name is requested last, after the objects are in place, so that a client calling as soon
    // as systemd appears gets an answer.
    EXPECT_GE(sd_bus_request_name(bus, "org.freedesktop.systemd1", 0), 0);
    // Set even if a step above failed: those are EXPECTs, which carry on, so start() does not wait
    // forever.
    ready_ = true;
    while (!stopping_) {
      std::vector<std::function<void(sd_bus*)>> actions;
      {
        const std::lock_guard lock(mutex_);
        // Actions are taken out under the lock and run without it, since emitting a property
        // change calls find_unit(), which locks the same mutex.
        actions.swap(actions_);
      }
      for (auto& action : actions) action(bus);
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      // The timeout is in microseconds, so the loop looks for new actions and for stopping_ about
      // every 2 ms, even on a quiet bus.
      sd_bus_wait(bus, 2000);
    }
    // Flushing sends signals still queued; closing then gives up the name, which is how the client
    // learns that systemd has left.
    sd_bus_flush_close_unref(bus);
  }

  // The unit a path names, or NoSuchUnit.
  static int find_unit(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error* error) {
    auto& fake = *static_cast<FakeSystemd*>(self);
    char* name = nullptr;
    // Returning 0 tells sd-bus that there is no object at this path; a known unit returns 1, and
    // an unknown one a negative error that goes back to the caller.
    if (sd_bus_path_decode(path, UNIT_PATH, &name) <= 0) return 0;
    const std::string unit(name);
    std::free(name);
    const std::lock_guard lock(fake.mutex_);
    const auto at = fake.units_.find(unit);
    if (at == fake.units_.end()) {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", unit.c_str());
    }
    *found = &at->second;
    return 1;
  }
  static int subscribe(sd_bus_message* message, void* self, sd_bus_error*) {
    ++static_cast<FakeSystemd*>(self)->subscribes_;
    return sd_bus_reply_method_return(message, nullptr);
  }
  // Any property but ActiveState is answered with the sub state, so another string property in the
  // table needs its own case here. number_property() treats NRestarts the same way.
  static int string_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* unit, sd_bus_error*) {
    const Unit& u = *static_cast<Unit*>(unit);
    return sd_bus_message_append(reply, "s",
                                 std::string_view(property) == "ActiveState" ? u.active_state.c_str()
                                                                             : u.sub_state.c_str());
  }
  static int number_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* unit, sd_bus_error*) {
    const Unit& u = *static_cast<Unit*>(unit);
    return sd_bus_message_append(reply, "u", std::string_view(property) == "MainPID" ? u.main_pid : u.restarts);
  }

  static constexpr sd_bus_vtable MANAGER_VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Subscribe", "", "", subscribe, 0),
      SD_BUS_SIGNAL("Reloading", "b", 0),
      SD_BUS_VTABLE_END,
  };
  // The emits-change flag is what allows sd_bus_emit_properties_changed() to announce these
  // properties together with their new values.
  static constexpr sd_bus_vtable UNIT_VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveState", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("SubState", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable SERVICE_VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("MainPID", "u", number_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("NRestarts", "u", number_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };

  const std::string address_;
  std::mutex mutex_;
  std::map<std::string, Unit> units_;
  std::vector<std::function<void(sd_bus*)>> actions_;
  std::atomic<int> subscribes_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// A private dbus-daemon on a socket in a temporary directory.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown(), where daemon_ is still -1 and nothing is stopped.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/dbus-daemon (Debian: dbus-daemon)";
    socket_ = (dir_ / "bus").string();
    address_ = "unix:path=" + socket_;
    // Anyone may own and call anything; no service directories, so nothing
    // is ever started on the bus's behalf.
    const std::string config_text = "<busconfig><type>session</type><listen>" + address_ +
                                    "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    orvex::testing::write_file(dir_ / "bus.conf", config_text);
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // With --nofork the spawned process stays the daemon itself, so daemon_ is the right process
    // to signal and wait for.
    const char* argv[] = {"/usr/bin/dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
    ASSERT_EQ(::posix_spawn(&daemon_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Waits up to 500 times 10 ms, about 5 s, for the daemon to create its socket; connecting
    // earlier would fail.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket_)) << "dbus-daemon did not start";
  }
  void TearDown() override { stop_daemon(); }
  void stop_daemon() {
    // Lets a test stop the daemon before TearDown() does. The check matters beyond that: kill()
    // with -1 would signal every process the user may signal, and with 0 the whole process group.
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
  // Waits until news come that satisfy `wanted`.
  static SystemdNews news_until(SystemdBus& bus, const std::function<bool(const SystemdNews&)>& wanted) {
    // News add up over at most 50 waits of 100 ms, so a condition may be met by pieces that arrive
    // separately. If it never is, what did come is returned and the caller's own check fails.
    SystemdNews all;
    for (int i = 0; i < 50; ++i) {
      auto news = bus.wait(100ms);
      if (!news) {
        ADD_FAILURE() << news.error().one_line();
        return all;
      }
      all.everything |= news->everything;
      all.changed_units.insert(all.changed_units.end(), news->changed_units.begin(), news->changed_units.end());
      if (wanted(all)) break;
    }
    return all;
  }

  orvex::testing::TempDir dir_;
  std::string socket_, address_;
  pid_t daemon_ = -1;
};

TEST_F(PrivateBus, ReadsUnitsAndHearsTheirChangesAndSystemdsRestart) {
  FakeSystemd systemd(address_);
  systemd.set_unit("a.service", {"active", "running", 42, 1}, false);
  const std::vector<std::string> watched = {"a.service", "b.service"};
  auto bus = SystemdBus::connect(address_, watched);
  ASSERT_TRUE(bus) << bus.error().one_line();
  EXPECT_EQ(systemd.subscribes(), 1);

  auto a = (*bus)->read("a.service");
  ASSERT_TRUE(a) << a.error().one_line();
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->active_state, "active");
  EXPECT_EQ((*a)->sub_state, "running");
  EXPECT_EQ((*a)->main_pid, 42u);
  EXPECT_EQ((*a)->restarts, 1u);
  auto b = (*bus)->read("b.service");
  ASSERT_TRUE(b) << b.error().one_line();
  // Two layers: the read itself succeeded, and the value inside is empty. A lost bus makes the
  // outer one fail instead, as the last test checks.
  EXPECT_FALSE(*b);  // not there: as systemd says of a unit it cannot find

  systemd.set_unit("a.service", {"inactive", "dead", 0, 1}, true);
  auto news = news_until(**bus, [](const SystemdNews& n) { return !n.changed_units.empty(); });
  EXPECT_EQ(news.changed_units, std::vector<std::string>{"a.service"});
  EXPECT_FALSE(news.everything);
  EXPECT_EQ((*(*bus)->read("a.service"))->active_state, "inactive");

  systemd.do_on_bus([](sd_bus* on) {
    EXPECT_GE(sd_bus_emit_signal(on, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "Reloading", "b",
                                 0),
              0);
  });
  EXPECT_TRUE(news_until(**bus, [](const SystemdNews& n) { return n.everything; }).everything);

  // systemd restarted: it left the bus and came back, and is asked for its
  // signals again.
  systemd.restart();
  // Both conditions are needed: the news may come as soon as systemd leaves, before it is back and
  // subscribed to again. As news add up, an early "everything" still counts once the second
  // Subscribe arrives.
  EXPECT_TRUE(news_until(**bus, [&](const SystemdNews& n) { return n.everything && systemd.subscribes() == 2; })
                  .everything);
  EXPECT_EQ(systemd.subscribes(), 2);
  systemd.set_unit("a.service", {"active", "running", 43, 1}, true);
  news = news_until(**bus, [](const SystemdNews& n) { return !n.changed_units.empty(); });
  EXPECT_EQ(news.changed_units, std::vector<std::string>{"a.service"});
}

TEST_F(PrivateBus, WakeEndsAWait) {
  FakeSystemd systemd(address_);
  auto bus = SystemdBus::connect(address_, std::vector<std::string>{"a.service"});
  ASSERT_TRUE(bus) << bus.error().one_line();
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*bus)->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  auto news = (*bus)->wait(30s);
  // Joined before the assertion, which returns on failure: destroying a thread that is still
  // joinable would end the whole test program.
  waker.join();
  ASSERT_TRUE(news) << news.error().one_line();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(PrivateBus, NoSystemdOnTheBusOrNoBusOrALostBusIsAnError) {
  // A bus without systemd: it cannot be asked for its signals.
  auto without = SystemdBus::connect(address_, std::vector<std::string>{"a.service"});
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().one_line().find("Subscribe to systemd's unit signals"), std::string::npos)
      << without.error().one_line();

  const std::string nowhere = "unix:path=" + (dir_ / "no-bus").string();
  auto missing = SystemdBus::connect(nowhere, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "connect to the system bus at " + nowhere + ": No such file or directory");

  // Created only now, since the first case above needs a bus on which nobody owns systemd's name.
  FakeSystemd systemd(address_);
  auto bus = SystemdBus::connect(address_, std::vector<std::string>{"a.service"});
  ASSERT_TRUE(bus) << bus.error().one_line();
  stop_daemon();
  bool lost = false;
  // The first wait need not be the one that notices the loss, so up to 50 are tried until one
  // returns an error.
  for (int i = 0; i < 50 && !lost; ++i) lost = !(*bus)->wait(100ms);
  EXPECT_TRUE(lost);
  EXPECT_FALSE((*bus)->read("a.service"));
}

}  // namespace
}  // namespace orvex::platform
