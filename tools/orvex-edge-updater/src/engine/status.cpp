/*
 * Builds one status row for each catalogue entry from the installed file, the unit's state and the
 * records in the state directory. The sources are read independently: one that fails leaves its
 * fields empty or at their defaults, and the row is still returned. Nothing is written, and the
 * state directory need not exist. The unit state comes through a query that the caller passes in.
 */
#include "engine/status.hpp"

#include <cstdint>
#include <utility>

#include "common/ascii.hpp"
#include "engine/catalogue.hpp"
#include "engine/recorded_update.hpp"
#include "engine/state_store.hpp"

namespace orvex::engine {

namespace {

// The result is a view into the caller's text and lives no longer than it; text of white space
// alone gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<UnitState> query_unit_state(std::string_view unit) {
  auto state = read_unit_state(unit);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::optional<std::int64_t> parse_signature_timestamp(std::string_view text) {
  const std::string_view digits = trim_ascii(text);
  // Signs and inner spaces are refused: "+5" and "1 2" give nothing, while " 12\n" has been
  // trimmed to "12". Empty text passes this check and is left to the parser below.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto value = parse_decimal_u64(digits);
  // The largest value accepted is 9223372036854775807; one more would not fit the signed result.
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::vector<BinaryStatus> collect_status(const std::filesystem::path& bin_dir, const std::filesystem::path& state_dir,
                                         platform::FileDigestCache& digests, const UnitQuery& unit_query) {
  const StateStore store(state_dir);
  std::vector<BinaryStatus> statuses;
  for (const CatalogueEntry& entry : ALLOWED_BINARIES) {
    BinaryStatus status;
    status.name = std::string(entry.binary);
    status.unit = std::string(entry.unit);

    // The result has two layers: an error goes to the branch below, while a success that holds
    // nothing takes neither branch and leaves the row's defaults.
    if (auto facts = digests.facts(bin_dir / status.name); facts && *facts) {
      status.installed = true;
      status.size_bytes = (*facts)->size_bytes;
      status.modified_unix = (*facts)->modified_unix;
      status.sha256 = std::move((*facts)->sha256);
    } else if (!facts) {
      // There, but unreadable: installed, with what could not be learned empty.
      std::error_code error;
      status.installed = std::filesystem::is_regular_file(bin_dir / status.name, error);
    }

    // Both a unit and a query are needed: an empty query is skipped, not called.
    if (!status.unit.empty() && unit_query) {
      if (auto state = unit_query(status.unit)) status.unit_state = std::move(*state);
    }

    if (auto text = store.read(status.name + ".signed"); text && *text) {
      // A record that is there but does not parse counts as 0; a missing one leaves the field
      // untouched.
      status.signature_timestamp = parse_signature_timestamp(**text).value_or(0);
    }
    if (auto text = store.read(last_update_file_name(status.name)); text && *text) {
      // The three fields are filled together or not at all, so a row never mixes parts of a record
      // that did not parse.
      if (auto record = parse_last_update(**text)) {
        status.last_result = std::move(record->result);
        status.last_message = std::move(record->message);
        status.last_finished_unix = record->finished_unix;
      }
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

}  // namespace orvex::engine
