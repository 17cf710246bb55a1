#pragma once

#include "engine/records/status.hpp"

namespace orvex::cli {

// How the service's status calls read the catalogue's unit states: from
// systemd over the system bus, kept fresh by its signals on a thread of
// their own started by the first call (with `systemctl show` while there is
// no bus, said once on standard error, which is the service's journal), or
// with `from_bus` false always with `systemctl show`.
[[nodiscard]] engine::UnitQuery service_unit_query(bool from_bus);

// The same for one `--status`: each unit read once over the bus, without
// waiting for signals; a missing bus is said in the journal, not on the
// terminal, and the units are read with `systemctl show`.
[[nodiscard]] engine::UnitQuery single_status_unit_query(bool from_bus);

}  // namespace orvex::cli
