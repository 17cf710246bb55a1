/*
 * Decides what one target of a plan needs from the release index and, where a fetch is due,
 * collects the URLs for it. plan_release_target gets the accepted index from a ReleaseSession,
 * hashes the installed file, lets decide_release choose, and notes the outcome before it emits an
 * event or builds the ReleaseFetch. The session keeps the index, the machine id and the check
 * record between targets. index() has to succeed before note() is called, because it fills the
 * record that note() extends.
 */
#include "engine/pipeline/release_target.hpp"

#include <chrono>

#include "engine/phases.hpp"
#include "engine/pipeline/rollout_cohort.hpp"
#include "engine/records/state_store.hpp"
#include "files/durable_file.hpp"

namespace orvex::engine {

namespace {

std::int64_t now_unix(const DownloadSettings& settings) {
  // The settings may supply their own clock; the system clock is used otherwise.
  const auto now = settings.wall_clock ? settings.wall_clock() : std::chrono::system_clock::now();
  return std::chrono::system_clock::to_time_t(now);
}

}  // namespace

Expected<const AcceptedRelease*> ReleaseSession::index(const std::string& base_url,
                                                       std::span<const minisign::MinisignPublicKey> keys,
                                                       const UpdateSettings& settings, std::string_view binary,
                                                       const ProgressSink& progress) {
  // The pointer leads into this session and stays good until index() is called with another base
  // URL, which drops the accepted index.
  if (accepted_ && base_url_ == base_url) return &*accepted_;
  // Dropped before the fetch, so a failure leaves no index behind and the next call fetches again,
  // even for the old URL.
  accepted_.reset();
  auto fetched = fetch_release_index(base_url, keys, StateStore(settings.state_dir), settings.download, binary,
                                     progress);
  if (!fetched) return std::move(fetched).error();
  base_url_ = base_url;
  accepted_ = std::move(*fetched);
  // A record of the same index keeps what earlier plans saw of other binaries.
  std::optional<ReleaseCheck> seen = read_release_check(StateStore(settings.state_dir));
  check_ = ReleaseCheck{now_unix(settings.download), accepted_->index.sequence, accepted_->index.expires_at, {}};
  // Entries are kept only for the same sequence: a record of 42 is carried on when 42 is accepted
  // again, but with 43 the entries start empty, since they describe another index.
  if (seen && seen->sequence == check_.sequence) check_.binaries = std::move(seen->binaries);
  // The check time is new even when the entries are not, so the next note() must write the record.
  check_written_ = false;
  return &*accepted_;
}

const std::string* ReleaseSession::machine_id(const std::filesystem::path& path) {
  if (!machine_id_read_) {
    // Set before the read, so a failed read is not tried again for later targets; they all get the
    // same stored reason.
    machine_id_read_ = true;
    auto read = read_machine_id(path);
    if (read) {
      machine_id_ = std::move(*read);
    } else {
      why_no_machine_id_ = read.error().one_line();
    }
  }
  return machine_id_ ? &*machine_id_ : nullptr;
}

void ReleaseSession::note(const UpdateSettings& settings, std::string_view binary, const ReleaseDecision& decision) {
  ReleaseCheckBinary seen{decision.build != nullptr ? decision.build->sha256 : std::string(),
                          std::string(outcome_name(decision.outcome))};
  ReleaseCheckBinary& entry = check_.binaries[std::string(binary)];
  // Both conditions are needed: after a failed write the flag is false, and the next call writes
  // the record even if its entry is unchanged.
  if (check_written_ && entry == seen) return;
  entry = std::move(seen);
  // Writes the whole record, not just this entry, so a later success also saves entries whose own
  // write failed.
  check_written_ = write_release_check(StateStore(settings.state_dir), check_).has_value();
}

Expected<std::optional<std::string>> installed_sha256(const std::filesystem::path& bin_dir, std::string_view binary,
                                                      files::FileDigestCache& digests) {
  const std::filesystem::path path = bin_dir / std::string(binary);
  auto facts = digests.facts(path);
  if (!facts) {
    return std::move(facts).error().with_context("cannot read the installed build " + files::display_path(path));
  }
  // A missing file is a valid answer, not an error: the binary is simply not installed yet.
  if (!*facts) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*facts)->sha256));
}

Expected<std::optional<ReleaseFetch>> plan_release_target(std::string_view binary, const std::string& base_url,
                                                          std::span<const minisign::MinisignPublicKey> keys,
                                                          const UpdateSettings& settings,
                                                          const ProgressSink& progress) {
  // Without a shared session, one is made for this call alone. Holding the shared_ptr here keeps
  // the index alive until the function returns.
  const std::shared_ptr<ReleaseSession> session =
      settings.release_session ? settings.release_session : std::make_shared<ReleaseSession>();
  auto accepted = session->index(base_url, keys, settings, binary, progress);
  if (!accepted) return std::move(accepted).error();
  const ReleaseIndex& index = (*accepted)->index;

  const std::shared_ptr<files::FileDigestCache> digests =
      settings.installed_digests ? settings.installed_digests : std::make_shared<files::FileDigestCache>();
  auto installed = installed_sha256(settings.bin_dir, binary, *digests);
  if (!installed) return std::move(installed).error();

  // The machine id is asked for whatever the outcome will be. Failing to read it is no error here;
  // it shows only when the decision sets no_machine_id.
  const ReleaseDecision decision = decide_release(index, binary, *installed, session->machine_id(settings.machine_id_path));
  session->note(settings, binary, decision);
  const std::string name(binary);
  // Apart from fetch, each case returns an empty optional, which tells the caller that the target
  // is done without an error.
  switch (decision.outcome) {
    case ReleaseOutcome::not_published:
      emit_phase(progress, binary, PipelinePhase::not_published, {name});
      return std::optional<ReleaseFetch>();
    case ReleaseOutcome::unchanged:
      emit_phase(progress, binary, PipelinePhase::unchanged, {name, build_prefix(decision.build->sha256)});
      return std::optional<ReleaseFetch>();
    case ReleaseOutcome::held_back: {
      const std::string percent = percent_text(decision.build->rollout.hundredths);
      const std::string_view build = build_prefix(decision.build->sha256);
      // Tells a device that is held back for want of an id from one whose bucket lies outside the
      // share.
      if (decision.no_machine_id) {
        emit_phase(progress, binary, PipelinePhase::held_back_no_machine_id,
                   {name, build, percent, session->why_no_machine_id()});
      } else {
        emit_phase(progress, binary, PipelinePhase::held_back, {name, build, percent});
      }
      return std::optional<ReleaseFetch>();
    }
    case ReleaseOutcome::fetch:
      break;
  }

  // Copies the build out of the index, so the result stays usable after the session is gone.
  ReleaseFetch fetch{*decision.build, {}, std::nullopt, {}};
  auto object_url = release_url(base_url, decision.build->object);
  // An unusable object URL is an error, unlike an unusable patch URL, because there is nothing
  // left to fall back on.
  if (!object_url) return std::move(object_url).error().with_context("the release index names no usable object");
  fetch.object_url = std::move(*object_url);
  if (decision.patch != nullptr) {
    // A patch the URL rules refuse is passed over for the full object.
    if (auto patch_url = release_url(base_url, decision.patch->path)) {
      // The patch and its URL are set together, so stage_release_build needs to test only the
      // patch.
      fetch.patch = *decision.patch;
      fetch.patch_url = std::move(*patch_url);
    }
  }
  return std::optional<ReleaseFetch>(std::move(fetch));
}

}  // namespace orvex::engine
