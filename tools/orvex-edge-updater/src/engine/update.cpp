#include "engine/update.hpp"

namespace orvex::engine {

// Placeholder until the download-stage-swap pipeline lands: it must never
// report success for a binary it did not install.
Expected<void> run_update(std::string_view binary, const std::optional<std::string>&, const ProgressSink&) {
  return Error("the per-binary update pipeline is not built yet; '" + std::string(binary) + "' was not updated");
}

StagingSuffix staging_suffix() { return 0; }

Expected<void> chmod_bits(const std::filesystem::path& path) {
  return Error("chmod " + path.string()).with_context("not built yet");
}

}  // namespace orvex::engine
