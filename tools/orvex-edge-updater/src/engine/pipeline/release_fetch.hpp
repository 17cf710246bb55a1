#pragma once

#include <chrono>
#include <span>
#include <string>

#include "common/expected.hpp"
#include "engine/pipeline/release_index.hpp"
#include "engine/progress.hpp"
#include "engine/records/state_store.hpp"
#include "engine/update_settings.hpp"
#include "minisign/minisign.hpp"

namespace orvex::engine {

// The index a plan goes by, accepted.
struct AcceptedRelease {
  ReleaseIndex index;
  // The server answered 304, or sent the bytes accepted last.
  bool kept_copy = false;
};

// Fetches `base_url` + "release.json", conditional on the ETag of the copy
// accepted last (kept in `state`), and, with `keys`, its ".minisig", which
// must verify over it and name "release.json" in its trusted comment; a 304
// keeps the accepted copy (its kept signature checked against `keys` again).
// Refused, with nothing kept: a signature that fails; a sequence below the
// accepted one, or equal to it with other bytes; an index that expired at
// or before the latest of the wall clock, the program's build time and the
// accepted index's published_at; anything parse_release_index refuses. A
// new index that passes is kept, with its ETag and signature. A state
// directory that cannot be used is an error too: the mode needs it.
// Answers 429 and 503 are asked again, within `settings.retries`, after the
// server's Retry-After (at most the longest retry wait) or else the retry
// wait doubled each time with jitter; a "release_retry" event of `binary`
// (the target that needed the index) tells each.
[[nodiscard]] Expected<AcceptedRelease> fetch_release_index(const std::string& base_url,
                                                            std::span<const minisign::MinisignPublicKey> keys,
                                                            const StateStore& state,
                                                            const DownloadSettings& settings,
                                                            std::string_view binary, const ProgressSink& progress);

// `base_url` + `path` (an index's relative path) as a URL, refused when it
// does not stay below the base URL.
[[nodiscard]] Expected<std::string> release_url(const std::string& base_url, const std::string& path);

}  // namespace orvex::engine
