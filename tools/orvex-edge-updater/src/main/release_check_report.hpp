#pragma once

#include <ostream>
#include <string>

#include "engine/pipeline/release_preview.hpp"
#include "main/cli.hpp"
#include "main/settings.hpp"

namespace orvex::cli {

// One line per target ("chart-server: would fetch the patch ... (210
// bytes)"), then the index's sequence, expiry and the total bytes.
[[nodiscard]] std::string release_check_text(const engine::ReleasePreview& preview);

// The same as JSON lines, keys sorted: {"ty":"check",...} per target, then
// {"ty":"check_total",...}.
[[nodiscard]] std::string release_check_json_lines(const engine::ReleasePreview& preview);

// `--check`: fetches the release index whatever ORVEX_FIRMWARE_RELEASE
// says and prints what a plan of the targets (--all or --binary; none:
// all) would do, changing no binary. 0, or 1 when the index cannot be had
// or is refused (the error on `err`); 2 for a rejected target list.
[[nodiscard]] int run_release_check(const UpdaterArgs& args, const Settings& settings, std::ostream& out,
                                    std::ostream& err);

}  // namespace orvex::cli
