/*
 * Fetches a release index, checks it and decides whether it may take the place of the accepted
 * one. The kept record is read first, because its ETag makes the request conditional and its
 * sequence and publication time limit what may follow. The bytes then go through the signature
 * check (when there are keys), parsing and the order check. Only a changed record is written,
 * under a lock and after one more comparison with what is on disk. A separate helper turns
 * relative paths into URLs below the base.
 */
#include "engine/pipeline/release_fetch.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include "engine/build_time.hpp"
#include "engine/pipeline/firmware_signature.hpp"
#include "engine/phases.hpp"
#include "engine/records/release_record.hpp"
#include "engine/utc_text.hpp"
#include "files/durable_file.hpp"
#include "files/file_lock.hpp"
#include "platform/https_client.hpp"
#include "url/redact.hpp"
#include "url/url.hpp"

namespace orvex::engine {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";
constexpr std::size_t MAX_SIGNATURE_BYTES = 4096;
constexpr long NOT_MODIFIED = 304;
constexpr long TOO_MANY_REQUESTS = 429;
constexpr long SERVICE_UNAVAILABLE = 503;
// Held while the accepted index is read again and replaced.
constexpr std::string_view KEPT_RELEASE_LOCK = ".release-index.lock";

// Collects a small body, within its size limit.
class SmallBodySink : public platform::BodySink {
 public:
  explicit SmallBodySink(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  Expected<void> begin(const platform::ResponseHead& head) override {
    body_.clear();
    // An announced length over the limit is refused before any body byte is taken; without one,
    // write() enforces the limit alone.
    if (head.length && *head.length > max_bytes_) return too_large();
    return {};
  }
  Expected<void> write(std::string_view piece) override {
    // The body never grows past the limit, so this subtraction cannot wrap. With a limit of 4096
    // and 4000 bytes held, a piece of 96 fits and one of 97 is refused.
    if (piece.size() > max_bytes_ - body_.size()) return too_large();
    body_.append(piece);
    return {};
  }
  // Moves the body out, so it is good for one call after the fetch has ended.
  std::string take() { return std::move(body_); }

 private:
  [[nodiscard]] Error too_large() const {
    return Error("larger than " + std::to_string(max_bytes_) + " bytes, more than such a file is");
  }
  std::size_t max_bytes_;
  std::string body_;
};

// A body and its ETag, or nothing for a 304.
struct FetchedFile {
  std::optional<std::string> bytes;
  std::string etag;
};

// Whole seconds are shown as such, anything else in milliseconds: 2000 gives "2 s", 1500 gives
// "1500 ms".
std::string wait_text(milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// The wait before retry `retry` (1-based) of an overloaded server: what it
// asked for, else the first wait doubled for each retry before, with up to
// half of it taken off at random so a fleet does not come back at once;
// never longer than the longest wait.
milliseconds overload_wait(const DownloadSettings& settings, unsigned retry, std::optional<std::uint64_t> asked) {
  if (asked) {
    const std::uint64_t longest = static_cast<std::uint64_t>(settings.longest_retry_wait.count()) / 1000;
    return std::chrono::seconds(std::min(*asked, longest));
  }
  milliseconds wait = settings.first_retry_wait;
  // Stops doubling once the longest wait is reached, which also keeps a high retry number from
  // overflowing. With a first wait of 1000 ms and a longest of 10000, retry 3 starts from 4000 and
  // ends between 2000 and 4000; retry 5 reaches 16000, is cut to 10000 and ends between 5000 and
  // 10000.
  for (unsigned i = 1; i < retry && wait < settings.longest_retry_wait; ++i) wait *= 2;
  wait = std::min(wait, settings.longest_retry_wait);
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto half = wait.count() / 2;
  if (half <= 0) return wait;
  return wait - milliseconds(std::uniform_int_distribution<milliseconds::rep>(0, half)(random));
}

// GETs one file of the index pair (conditional on `etag` when given), asking
// an overloaded server again within the retries.
Expected<FetchedFile> fetch_small_file(const std::string& url, const std::string& etag, std::size_t max_bytes,
                                       const DownloadSettings& settings, std::string_view binary,
                                       const ProgressSink& progress) {
  platform::HttpRequest request;
  request.url = url;
  request.shown_url = url::without_password(url);
  request.if_none_match = etag;
  request.max_rate = settings.max_rate;
  // Has no end condition of its own: a body, a 304, a failure other than overload, or used-up
  // retries return from inside. With `retries` at 3, at most four requests are made.
  for (unsigned retry = 1;; ++retry) {
    SmallBodySink sink(max_bytes);
    platform::FetchResult fetched = platform::https_fetch(request, sink);
    if (fetched.outcome) return FetchedFile{sink.take(), fetched.outcome->etag};
    // A 304 counts only as the answer to a conditional request. Callers rely on this: with an
    // empty `etag`, a successful result always carries bytes.
    if (fetched.status == NOT_MODIFIED && !etag.empty()) return FetchedFile{std::nullopt, etag};
    const bool overloaded = fetched.status == TOO_MANY_REQUESTS || fetched.status == SERVICE_UNAVAILABLE;
    if (!overloaded || retry > settings.retries) return std::move(fetched.outcome).error();
    const milliseconds wait = overload_wait(settings, retry, fetched.retry_after_seconds);
    emit_phase(progress, binary, PipelinePhase::release_retry,
               {fetched.outcome.error().one_line(), std::to_string(retry), std::to_string(settings.retries),
                wait_text(wait)});
    std::this_thread::sleep_for(wait);
  }
}

Expected<void> check_signature(std::string_view bytes, std::string_view signature_text,
                               std::span<const minisign::MinisignPublicKey> keys) {
  auto signature = minisign::parse_minisign_signature(signature_text);
  if (!signature) return std::move(signature).error().with_context("malformed signature");
  if (auto verified = minisign::verify_minisign_signature(bytes, *signature, keys); !verified) return verified;
  // Reached only once the signature has verified. It keeps a valid signature made for some other
  // file name from vouching for an index.
  return check_signed_file_name(signature->trusted_comment, RELEASE_INDEX_NAME);
}

// What no index may be behind: the latest of the clock, the build time and
// the accepted index's publication.
std::int64_t expiry_floor(const DownloadSettings& settings, const std::optional<ReleaseIndex>& accepted) {
  // `wall_clock` may be empty, in which case the system clock is used.
  const auto now = settings.wall_clock ? settings.wall_clock() : std::chrono::system_clock::now();
  std::int64_t floor = std::max(std::chrono::system_clock::to_time_t(now),
                                std::chrono::system_clock::to_time_t(program_build_time()));
  if (accepted) floor = std::max(floor, accepted->published_at);
  return floor;
}

// Holds an index against the accepted one and the time floor. If sequence 7 is accepted, 6 is
// refused, 7 passes only with identical bytes, and 8 may go on to the expiry test. `kept` must
// hold a record whenever `accepted` is set, since its bytes are compared.
Expected<void> check_order(const ReleaseIndex& index, std::string_view bytes, const std::optional<ReleaseIndex>& accepted,
                           const std::optional<KeptReleaseIndex>& kept, std::int64_t floor) {
  if (accepted && index.sequence < accepted->sequence) {
    return Error("its sequence " + std::to_string(index.sequence) + " is behind the accepted index's " +
                 std::to_string(accepted->sequence));
  }
  if (accepted && index.sequence == accepted->sequence && bytes != kept->bytes) {
    return Error("its sequence " + std::to_string(index.sequence) +
                 " is the accepted index's, but its contents are not");
  }
  // Expiry at the floor itself already counts as expired: if the clock says 100, the build time
  // 200 and the accepted publication 300, an index expiring at 300 is refused and one expiring at
  // 301 passes.
  if (index.expires_at <= floor) {
    return Error("it expired " + utc_text(static_cast<std::time_t>(index.expires_at)) + " (now at least " +
                 utc_text(static_cast<std::time_t>(floor)) + ")");
  }
  return {};
}

// Another run (the server's plans, a one-shot run, --check) may have kept a
// newer index while this one was fetched: under the record's lock it is
// read again, and an index behind it is refused rather than written over it.
Expected<void> keep_if_still_ahead(const StateStore& state, const KeptReleaseIndex& candidate,
                                   const ReleaseIndex& index) {
  auto lock = files::FileLock::acquire(state.path_of(KEPT_RELEASE_LOCK));
  if (!lock) return std::move(lock).error().with_context("lock " + files::display_path(state.path_of(KEPT_RELEASE_LOCK)));
  auto kept = read_kept_release_index(state);
  if (!kept) return std::move(kept).error();
  if (*kept) {
    auto accepted = parse_release_index((*kept)->bytes);
    // An equal sequence with equal bytes is let through, so that a new ETag or signature for the
    // same index can still be recorded.
    if (accepted && (accepted->sequence > index.sequence ||
                     (accepted->sequence == index.sequence && (*kept)->bytes != candidate.bytes))) {
      return Error("another run accepted the index of sequence " + std::to_string(accepted->sequence) +
                   " meanwhile");
    }
  }
  if (auto recorded = keep_release_index(state, candidate); !recorded) {
    return std::move(recorded).error().with_context("it could not be kept");
  }
  return {};
}

}  // namespace

// The path is checked as text first, then the joined URL is parsed and its normalised form
// compared with that of the base. Comparing parsed forms on both sides means a difference in
// spelling alone does not cause a refusal, while a path that resolves outside the base does.
Expected<std::string> release_url(const std::string& base_url, const std::string& path) {
  if (!is_plain_relative_path(path)) return Error("'" + path + "' is not a plain relative path");
  auto parsed = url::parse(base_url + path);
  if (!parsed) return std::move(parsed).error().with_context("invalid URL (base + '" + path + "')");
  std::string href = parsed->href();
  auto base = url::parse(base_url);
  if (!base || !href.starts_with(base->href())) return Error("'" + path + "' leaves the base URL");
  return href;
}

Expected<AcceptedRelease> fetch_release_index(const std::string& base_url,
                                              std::span<const minisign::MinisignPublicKey> keys,
                                              const StateStore& state, const DownloadSettings& settings,
                                              std::string_view binary, const ProgressSink& progress) {
  // Joined without a separator, so `base_url` has to bring its own trailing slash.
  const std::string url = base_url + std::string(RELEASE_INDEX_NAME);
  const std::string shown = url::without_password(url);
  const auto refused = [&shown](Error error) {
    return std::move(error).with_context("the release index " + shown + " was refused");
  };
  // Comes before any request, so an unusable state directory fails without network traffic.
  if (auto ready = state.prepare(); !ready) {
    return std::move(ready).error().with_context("the release mode needs the state directory");
  }
  auto kept = read_kept_release_index(state);
  if (!kept) return std::move(kept).error();
  std::optional<ReleaseIndex> accepted;
  if (*kept) {
    auto parsed = parse_release_index((*kept)->bytes);
    // Carrying on without the record would lose the sequence and publication limits it sets, so
    // damage stops the fetch instead of counting as a first run.
    if (!parsed) {
      return std::move(parsed).error().with_context("damaged record of the accepted release index " +
                                                    files::display_path(state.path_of(KEPT_RELEASE_FILE)));
    }
    accepted = std::move(*parsed);
  }

  // With no kept record the ETag is empty and the request is unconditional.
  auto fetched = fetch_small_file(url, *kept ? (*kept)->etag : std::string(), MAX_RELEASE_INDEX_BYTES, settings,
                                  binary, progress);
  if (!fetched) return std::move(fetched).error().with_context("cannot fetch the release index");
  KeptReleaseIndex candidate;
  candidate.etag = fetched->etag;
  // Missing bytes mean a 304, which needs a non-empty ETag, and that can only have come from the
  // kept record; so `*kept` holds a value here.
  candidate.bytes = fetched->bytes ? std::move(*fetched->bytes) : (*kept)->bytes;
  const bool same_bytes = *kept && candidate.bytes == (*kept)->bytes;

  // Without keys the signature stays empty and is kept that way. If keys are given in a later run,
  // a 304 then finds no kept signature and fetches one.
  if (!keys.empty()) {
    // A copy accepted with the same signature needs no new one.
    if (!fetched->bytes && !(*kept)->signature.empty()) {
      candidate.signature = (*kept)->signature;
    } else {
      auto signature = fetch_small_file(url + std::string(SIGNATURE_SUFFIX), {}, MAX_SIGNATURE_BYTES, settings,
                                        binary, progress);
      if (!signature) {
        return refused(std::move(signature).error().with_context("cannot fetch its signature"));
      }
      // Asked for without an ETag, so the bytes are present whenever the fetch succeeded.
      candidate.signature = std::move(*signature->bytes);
    }
    // Runs on a reused signature as well, so a 304 does not spare the kept copy from a changed set
    // of keys.
    if (auto verified = check_signature(candidate.bytes, candidate.signature, keys); !verified) {
      return refused(std::move(verified).error().with_context("its signature check failed"));
    }
  }

  Expected<ReleaseIndex> index =
      same_bytes ? Expected<ReleaseIndex>(std::move(*accepted)) : parse_release_index(candidate.bytes);
  if (!index) return refused(std::move(index).error());
  // The line above may have moved the accepted index out to save a second parse. It is filled in
  // again because the floor and the order check still read it.
  if (same_bytes) accepted = *index;
  // Applies to the kept copy too: an index the server has not changed is still refused once it has
  // expired.
  if (auto ordered = check_order(*index, candidate.bytes, accepted, *kept, expiry_floor(settings, accepted));
      !ordered) {
    return refused(std::move(ordered).error());
  }

  // An identical record skips both the lock and the write. The ETag and signature count as changes
  // even when the bytes are the same, so the next conditional request uses the latest ETag.
  const bool record_changed = !*kept || !same_bytes || candidate.etag != (*kept)->etag ||
                              candidate.signature != (*kept)->signature;
  if (record_changed) {
    // Comes after all the other checks, so a refused index leaves the kept record as it was.
    if (auto recorded = keep_if_still_ahead(state, candidate, *index); !recorded) {
      return refused(std::move(recorded).error());
    }
  }
  return AcceptedRelease{std::move(*index), same_bytes};
}

}  // namespace orvex::engine
