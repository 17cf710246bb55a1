#include "main/unit_states.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalogue.hpp"
#include "engine/records/unit_state_cache.hpp"
#include "platform/journal.hpp"
#include "platform/systemd_bus.hpp"

namespace orvex::cli {

namespace {

std::vector<std::string> catalogue_units() {
  std::vector<std::string> units;
  for (const engine::CatalogueEntry& entry : engine::ALLOWED_BINARIES) {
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
  const auto warn = [](const std::string& warning) {
    std::cerr << ("orvex-edge-updater: warning: " + warning + "\n") << std::flush;
  };
  return engine::cached_unit_query(
      std::make_shared<engine::UnitStateCache>(system_bus(), catalogue_units(), engine::query_unit_state, warn));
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
