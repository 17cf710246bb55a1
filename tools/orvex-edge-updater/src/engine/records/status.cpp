/*
 * Builds a snapshot of the catalogue's binaries by joining the installed file, its systemd unit
 * and the small records in the state directory. collect_status makes one pass over the catalogue,
 * and each source fills its own fields of a BinaryStatus, so a source that fails leaves those at
 * their defaults without stopping the rest.
 */
#include "engine/records/status.hpp"

#include <cstdint>
#include <utility>

#include "catalogue/catalogue.hpp"
#include "engine/records/recorded_update.hpp"
#include "engine/records/release_record.hpp"
#include "engine/records/signature_floor.hpp"
#include "engine/records/state_store.hpp"

namespace orvex::engine {

std::optional<UnitState> query_unit_state(std::string_view unit) {
  auto state = read_unit_state(unit);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::vector<BinaryStatus> collect_status(const std::filesystem::path& bin_dir, const std::filesystem::path& state_dir,
                                         files::FileDigestCache& digests, const UnitQuery& unit_query) {
  const StateStore store(state_dir);
  // Read once before the loop, so all binaries are set against the same release check.
  const std::optional<ReleaseCheck> release = read_release_check(store);
  std::vector<BinaryStatus> statuses;
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    BinaryStatus status;
    status.name = std::string(entry.binary);
    status.unit = std::string(entry.unit);

    // Three outcomes: a value fills the fields, success without a value leaves installed false,
    // and an error goes to the branch below.
    if (auto facts = digests.facts(bin_dir / status.name); facts && *facts) {
      status.installed = true;
      status.size_bytes = (*facts)->size_bytes;
      status.modified_unix = (*facts)->modified_unix;
      status.sha256 = std::move((*facts)->sha256);
    } else if (!facts) {
      // There, but unreadable: installed, with what could not be learned empty.
      std::error_code error;
      // The error_code overload does not throw; a path that cannot be examined counts as not
      // installed.
      status.installed = std::filesystem::is_regular_file(bin_dir / status.name, error);
    }

    if (!status.unit.empty() && unit_query) {
      if (auto state = unit_query(status.unit)) status.unit_state = std::move(*state);
    }

    // A damaged record shows as unknown here; an update names it.
    if (auto signed_at = read_signature_time(store, status.name); signed_at && *signed_at &&
                                                                   **signed_at <= static_cast<std::uint64_t>(INT64_MAX)) {
      // The record is unsigned and the field signed: a time above INT64_MAX, such as
      // 9223372036854775808, does not fit, so it is skipped and the field stays 0.
      status.signature_timestamp = static_cast<std::int64_t>(**signed_at);
    }
    if (auto text = store.read(last_update_file_name(status.name)); text && *text) {
      if (auto record = parse_last_update(**text)) {
        status.last_result = std::move(record->result);
        status.last_message = std::move(record->message);
        status.last_finished_unix = record->finished_unix;
        status.last_fetched = record->fetched;
      }
    }
    if (release) {
      if (const auto seen = release->binaries.find(status.name); seen != release->binaries.end()) {
        status.release_sha256 = seen->second.sha256;
        status.release_outcome = seen->second.outcome;
      }
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

}  // namespace orvex::engine
