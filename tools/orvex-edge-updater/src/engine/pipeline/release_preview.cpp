/*
 * Works out what a plan would do for a list of targets, without downloading any build. One
 * ReleaseSession serves the whole list, so the index is accepted once and the machine id read at
 * most once. Each target then takes the same steps as in plan_release_target: hash the installed
 * file, decide, note the outcome. A file that cannot be hashed ends the whole preview with an
 * error.
 */
#include "engine/pipeline/release_preview.hpp"

#include "engine/base_url.hpp"
#include "engine/pipeline/firmware_signature.hpp"
#include "engine/pipeline/release_target.hpp"

namespace orvex::engine {

std::uint64_t ReleasePreview::total_bytes() const {
  std::uint64_t total = 0;
  for (const PreviewedTarget& target : targets) total += target.bytes;
  return total;
}

Expected<ReleasePreview> preview_release(std::span<const std::string> targets,
                                         const std::optional<std::string>& base_url, const UpdateSettings& settings,
                                         const ProgressSink& progress) {
  auto base = resolve_base_url(base_url, settings.base_url);
  if (!base) return std::move(base).error();
  auto keys = load_firmware_keys(settings.firmware_keys_path);
  if (!keys) return std::move(keys).error();

  ReleaseSession session;
  // An empty list still fetches and checks the index, under an empty binary name, and gives a
  // preview without targets.
  const std::string first = targets.empty() ? std::string() : targets.front();
  auto accepted = session.index(*base, *keys, settings, first, progress);
  if (!accepted) return std::move(accepted).error();
  // Points into the session, which therefore has to live as long as the loop below.
  const ReleaseIndex& index = (*accepted)->index;

  ReleasePreview preview{index.sequence, index.expires_at, {}, {}};
  const std::shared_ptr<files::FileDigestCache> digests =
      settings.installed_digests ? settings.installed_digests : std::make_shared<files::FileDigestCache>();
  for (const std::string& binary : targets) {
    auto installed = installed_sha256(settings.bin_dir, binary, *digests);
    if (!installed) return std::move(installed).error();
    const ReleaseDecision decision =
        decide_release(index, binary, *installed, session.machine_id(settings.machine_id_path));
    session.note(settings, binary, decision);
    PreviewedTarget target{binary, decision.outcome, {}, 0, decision.no_machine_id, decision.patch != nullptr,
                           decision.fetch_bytes()};
    // Without a build, the hash stays empty and the rollout share 0.
    if (decision.build != nullptr) {
      target.sha256 = decision.build->sha256;
      target.rollout_hundredths = decision.build->rollout.hundredths;
    }
    if (decision.no_machine_id) preview.why_no_machine_id = session.why_no_machine_id();
    preview.targets.push_back(std::move(target));
  }
  return preview;
}

}  // namespace orvex::engine
