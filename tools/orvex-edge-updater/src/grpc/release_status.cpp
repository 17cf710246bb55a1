/*
 * Copies the last release check into a status answer, and leaves the answer untouched when there
 * was none.
 */
#include "grpc/release_status.hpp"

#include "grpc/wire_text.hpp"

namespace orvex::grpc {

void add_release_status(orvex_edge_updater::GetStatusResponse& response,
                        const std::vector<engine::BinaryStatus>& binaries,
                        const std::optional<engine::ReleaseCheck>& check) {
  if (!check) return;
  response.set_release_sequence(check->sequence);
  response.set_release_expires_unix(check->expires_unix);
  response.set_release_checked_unix(check->checked_unix);
  // Entries are matched by position, so the response's binaries must already be filled in the same
  // order; the shorter list sets the bound.
  for (std::size_t i = 0; i < binaries.size() && i < static_cast<std::size_t>(response.binaries_size()); ++i) {
    if (binaries[i].release_outcome.empty()) continue;
    auto& item = *response.mutable_binaries(static_cast<int>(i));
    item.set_release_sha256(wire_text(binaries[i].release_sha256));
    item.set_release_outcome(wire_text(binaries[i].release_outcome));
  }
}

}  // namespace orvex::grpc
