#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/progress.hpp"
#include "engine/unit_health.hpp"
#include "files/file_digest.hpp"

namespace orvex::engine {

// One catalogue binary as it is on this device.
struct BinaryStatus {
  std::string name;
  bool installed = false;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::int64_t modified_unix = 0;
  std::string unit;
  UnitState unit_state;
  std::int64_t signature_timestamp = 0;
  std::string last_result;
  std::string last_message;
  std::int64_t last_finished_unix = 0;
  // What the last update fetched, when it was made with firmware deltas on.
  std::optional<FetchedFirmware> last_fetched;
  // What the last check of the release index saw of it: the index's build
  // (empty: not published) and "unchanged", "not_published", "held_back"
  // or "fetched"; both empty when no check saw it.
  std::string release_sha256;
  std::string release_outcome;
};

// Asks systemd for a unit's state (read_unit_state); nothing when systemd
// cannot be asked.
[[nodiscard]] std::optional<UnitState> query_unit_state(std::string_view unit);

using UnitQuery = std::function<std::optional<UnitState>(std::string_view unit)>;

// Every catalogue binary, in catalogue order, as found in `bin_dir` (the
// file, hashed through `digests`), systemd (through `unit_query`) and the
// records of `state_dir`. Nothing here fails: what cannot be learned is
// left empty or 0.
[[nodiscard]] std::vector<BinaryStatus> collect_status(const std::filesystem::path& bin_dir,
                                                      const std::filesystem::path& state_dir,
                                                      files::FileDigestCache& digests,
                                                      const UnitQuery& unit_query = query_unit_state);

}  // namespace orvex::engine
