#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "engine/records/audit.hpp"
#include "engine/pipeline/plan.hpp"
#include "engine/records/status.hpp"
#include "engine/update_settings.hpp"
#include "grpc/service.hpp"
#include "files/file_digest.hpp"

namespace orvex::grpc {

// Plans running or waiting (for a binary another plan is updating) at
// once; each has a thread and may hold a whole download.
inline constexpr std::size_t DEFAULT_MAX_UPDATES = 8;

// What the service needs beyond the update step; each part may be left
// empty.
struct GrpcEdgeUpdaterOptions {
  // At most this many plans are in progress at once.
  std::size_t max_updates = DEFAULT_MAX_UPDATES;
  // The device's settings at the moment of a GetStatus call (bin and state
  // directories); empty: GetStatus answers UNIMPLEMENTED.
  std::function<Expected<engine::UpdateSettings>()> settings;
  // Asks systemd for a unit's state (GetStatus).
  engine::UnitQuery unit_query = engine::query_unit_state;
  // Receives the record of every finished plan (the journal, in the
  // program); called on the plan's thread.
  std::function<void(const engine::PlanRecord& record)> audit;
  // The digests of installed files, shared with the updates (which name a
  // patch by them); empty: the service keeps its own.
  std::shared_ptr<files::FileDigestCache> digests;
};

// The updater's service: answers health and status calls and runs update
// plans for the HMI. Every RunUpdate gets its own queue, worker thread and
// run log; between calls it keeps only the count of plans in progress and
// the digests of installed files.
class GrpcEdgeUpdater final : public UpdaterService {
 public:
  // `update_step` updates one binary: the engine's pipeline with the
  // device's settings, or a scripted step in tests.
  explicit GrpcEdgeUpdater(engine::UpdateStep update_step, GrpcEdgeUpdaterOptions options = {});

  [[nodiscard]] Answer<orvex_edge_updater::GetHealthResponse> get_health(
      const orvex_edge_updater::GetHealthRequest& request) override;

  // Refuses (INVALID_ARGUMENT) a wrong confirm token or binary list, then
  // (RESOURCE_EXHAUSTED) a plan beyond the cap; otherwise starts the plan on
  // a thread of its own and returns its stream: start notice, one message
  // per engine event, final result.
  [[nodiscard]] Answer<ProgressReceiver> run_update(const orvex_edge_updater::RunUpdateRequest& request) override;
  [[nodiscard]] Answer<ProgressReceiver> run_update(const orvex_edge_updater::RunUpdateRequest& request,
                                                    const engine::Caller& caller) override;

  // Every catalogue binary as installed; INTERNAL when the settings cannot
  // be read.
  [[nodiscard]] Answer<orvex_edge_updater::GetStatusResponse> get_status(
      const orvex_edge_updater::GetStatusRequest& request) override;

 private:
  const engine::UpdateStep update_step_;
  const GrpcEdgeUpdaterOptions options_;
  const std::shared_ptr<files::FileDigestCache> digests_;
  // Shared with the plans' threads, which may outlive the service.
  std::shared_ptr<std::atomic<std::size_t>> updates_in_progress_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The status of the binaries as the wire carries it; with `with_fetched`
// (firmware deltas on) also what each one's last update fetched.
[[nodiscard]] orvex_edge_updater::GetStatusResponse status_response(const std::vector<engine::BinaryStatus>& binaries,
                                                                    bool with_fetched = false);

}  // namespace orvex::grpc
