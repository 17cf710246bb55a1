#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/records/state_store.hpp"

namespace orvex::engine {

// What one binary's updates added up to on this device, for the metrics.
struct BinaryCounters {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t rolled_back = 0;
  // Previous builds put back (by the health window or at start-up).
  std::uint64_t rollbacks = 0;
  // Bytes of firmware bodies received over the network, retries included.
  std::uint64_t download_bytes = 0;
  // Builds fetched as a patch or as the full object (updates that say).
  std::uint64_t patch_fetches = 0;
  std::uint64_t full_fetches = 0;

  friend bool operator==(const BinaryCounters&, const BinaryCounters&) = default;
};

// By binary name.
using Counters = std::map<std::string, BinaryCounters, std::less<>>;

// What one finished update adds: its result ("succeeded", "failed" or
// "rolled back") and the bytes it received.
struct CountedUpdate {
  std::string result;
  std::uint64_t download_bytes = 0;
  // How the build came, when the update says (firmware deltas, release index).
  std::optional<bool> fetched_patch;
};

// {"chart-server":{"download_bytes":...,"failed":...,...},...}; the fetch
// counters only when above 0.
[[nodiscard]] std::string counters_text(const Counters& counters);

// The counters in a file's text. The file is untrusted: binaries outside
// the catalogue and values that are not whole numbers are left out.
[[nodiscard]] Counters parse_counters(std::string_view text);

// "counters.json"
[[nodiscard]] std::string_view counters_file_name();

// Adds `update` to the counters of `binary` in `store` (a directory that
// prepare() accepted), under a lock so concurrent runs add up; all the
// counters after it.
[[nodiscard]] Expected<Counters> add_to_kept_counters(const StateStore& store, std::string_view binary,
                                                      const CountedUpdate& update);

// The counters kept in `store`; empty when there are none.
[[nodiscard]] Counters read_kept_counters(const StateStore& store);

// This process's own counters, for when records are off: they start from
// zero with the process. add_to_process_counters returns all of them.
[[nodiscard]] Counters add_to_process_counters(std::string_view binary, const CountedUpdate& update);
[[nodiscard]] Counters process_counters();

}  // namespace orvex::engine
