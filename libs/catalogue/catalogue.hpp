#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace orvex::catalogue {

// One deployable binary: its name, the systemd unit that runs it (empty when
// none) and the firmware object it is downloaded from.
struct CatalogueEntry {
  std::string_view binary;
  std::string_view unit;
  std::string_view object;
};

// The only binaries the engine deploys, in declared order. Unit and object
// names are read from here and nowhere else.
inline constexpr std::array<CatalogueEntry, 6> ALLOWED_BINARIES{{
    {"fleet-agent", "fleet-agent.service", "fleet-agent-latest.firmware"},
    {"orvex-lookup", "orvex-lookup.service", "orvex-lookup-latest.firmware"},
    {"orvex-guide-server", "orvex-guide.service", "orvex-guide-server-latest.firmware"},
    {"chart-server", "chart-server.service", "chart-server-latest.firmware"},
    {"chart-warmer", "", "chart-warmer-latest.firmware"},
    {"path-planner", "", "path-planner-latest.firmware"},
}};

// The entry for `binary`, compared byte for byte; nothing for other names.
[[nodiscard]] const CatalogueEntry* find_catalogue_entry(std::string_view binary);

// "Unsupported binary '<name>'. Allowed: fleet-agent, orvex-lookup, ..."
[[nodiscard]] Error unsupported_binary_error(std::string_view binary);

using TargetList = std::vector<std::string>;

// The command line's request (--all and every --binary value) as the ordered
// target list: comma-separated, trimmed, validated, deduplicated, and with
// "fleet-agent" moved last.
[[nodiscard]] Expected<TargetList> ordered_target_binaries(bool all,
                                                           const std::vector<std::string>& names);

// The remote call's `binary` field as the ordered target list; it also knows
// the keyword "all" in any letter case.
[[nodiscard]] Expected<TargetList> ordered_targets_from_binary_field(std::string_view field);

}  // namespace orvex::catalogue
