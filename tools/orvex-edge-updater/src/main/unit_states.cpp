#include "main/unit_states.hpp"

#include <iostream>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "engine/records/unit_state_cache.hpp"
#include "platform/journal.hpp"
#include "platform/systemd_bus.hpp"

namespace orvex::cli {

namespace {

std::vector<std::string> catalogue_units() {
  std::vector<std::string> units;
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    if (!entry.unit.empty()) units.emplace_back(entry.unit);
  }
  return units;
}

std::unique_ptr<engine::UnitStateSource> system_bus() {
  return engine::systemd_bus_source(std::string(platform::SystemdBus::SYSTEM_BUS_ADDRESS));
}

}  // namespace

engine::UnitQuery service_unit_query(bool from_bus) {
  if (!from_bus) return engine::query_unit_state;
  // Made at the first status call, so that nothing is said before the
  // service has started (or failed to start: then its error comes alone).
  struct Lazy {
    std::once_flag made;
    std::shared_ptr<engine::UnitStateCache> cache;
  };
  auto lazy = std::make_shared<Lazy>();
  return [lazy](std::string_view unit) {
    std::call_once(lazy->made, [&lazy] {
      const auto warn = [](const std::string& warning) {
        std::cerr << ("orvex-edge-updater: warning: " + warning + "\n") << std::flush;
      };
      lazy->cache =
          std::make_shared<engine::UnitStateCache>(system_bus(), catalogue_units(), engine::query_unit_state, warn);
    });
    return lazy->cache->query(unit);
  };
}

engine::UnitQuery single_status_unit_query(bool from_bus) {
  if (!from_bus) return engine::query_unit_state;
  const auto warn = [](const std::string& warning) {
    // Without a journal the status is still right; nobody needs telling.
    (void)platform::send_journal_record({{"MESSAGE", "orvex-edge-updater --status: " + warning},
                                         {"PRIORITY", "4"},
                                         {"SYSLOG_IDENTIFIER", "orvex-edge-updater"}});
  };
  return engine::direct_unit_query(system_bus(), engine::query_unit_state, warn);
}

}  // namespace orvex::cli
