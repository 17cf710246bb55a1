#include "engine/pipeline/object_download.hpp"

#include <algorithm>
#include <thread>

#include "common/elf.hpp"
#include "engine/build_time.hpp"
#include "engine/phases.hpp"
#include "common/utc_text.hpp"
#include "files/durable_file.hpp"

namespace orvex::engine {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::string_view NOT_ELF = "downloaded file does not look like an ELF binary (wrong URL or corrupt object)";

std::string wait_text(milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// The wait before retry `retry` (1-based): the first wait, doubled for
// each retry before it, at most the longest wait.
milliseconds retry_wait(const DownloadSettings& settings, unsigned retry) {
  milliseconds wait = settings.first_retry_wait;
  for (unsigned i = 1; i < retry && wait < settings.longest_retry_wait; ++i) wait *= 2;
  return std::min(wait, settings.longest_retry_wait);
}

// The validator a resumed request may send back in If-Range: a strong
// ETag, else the Last-Modified date; none makes a resume unsafe.
std::string resume_validator(const platform::ResponseHead& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.last_modified;
}

// Takes the body of one download across its requests: for a build, the
// first bytes are held until they prove to be ELF; then everything goes to
// the file.
class StagingSink : public platform::BodySink {
 public:
  StagingSink(const std::filesystem::path& bin_dir, std::filesystem::path path, const DownloadSettings& settings,
              std::string shown_url, platform::BodyObserver* hash, bool elf,
              const platform::DownloadProgress& watcher)
      : bin_dir_(bin_dir), path_(std::move(path)), settings_(settings), shown_url_(std::move(shown_url)),
        hash_(hash), elf_(elf), watcher_(watcher) {}

  // What the next request asks for: the bytes from `have` on, when the
  // object can be recognised again; else the whole object.
  void prepare_request(platform::HttpRequest& request) {
    request.range_from.reset();
    request.if_range.clear();
    asked_from_ = 0;
    changed_ = false;
    if (have() > 0 && !validator_.empty()) {
      request.range_from = have();
      request.if_range = validator_;
      asked_from_ = have();
    }
  }

  Expected<void> begin(const platform::ResponseHead& head) override {
    changed_ = false;
    if (asked_from_ > 0 && head.status == 206) {
      if (continues(head)) return {};
      // Another object, or an answer that does not fit: not a part of ours.
      changed_ = true;
      return Error("the object changed while it was downloaded");
    }
    // A whole body, whatever was asked: it starts over.
    discard();
    asked_from_ = 0;
    started_ = true;
    total_ = head.length;
    validator_ = resume_validator(head);
    etag_ = head.etag;
    last_modified_ = head.last_modified;
    if (total_) {
      if (auto fits = check_size(*total_); !fits) return fits;
      if (auto room = check_space(*total_); !room) return room;
    }
    return {};
  }

  Expected<void> write(std::string_view piece) override {
    report_received(piece.size());
    if (auto fits = check_size(have() + piece.size()); !fits) return fits;
    if (!file_) {
      const size_t wanted = elf_ ? ELF_SIGNATURE.size() : 1;
      const size_t take = std::min(piece.size(), wanted - prefix_.size());
      prefix_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (prefix_.size() < wanted) return {};
      if (elf_ && prefix_ != ELF_SIGNATURE) return Error(std::string(NOT_ELF));
      auto created = platform::StagingFile::create(path_, hash_);
      if (!created) return staging_error(std::move(created).error());
      file_ = std::move(*created);
      if (auto kept = file_->append(prefix_); !kept) return staging_error(std::move(kept).error());
    }
    if (auto kept = file_->append(piece); !kept) return staging_error(std::move(kept).error());
    return {};
  }

  // After a complete body: the staged file, flushed, or why there is none.
  Expected<void> finish() {
    if (!file_) {
      if (prefix_.empty()) return Error("empty body from " + shown_url_);
      return Error(std::string(NOT_ELF));  // fewer bytes than the ELF signature
    }
    if (auto flushed = file_->finish(); !flushed) return staging_error(std::move(flushed).error());
    return {};
  }

  [[nodiscard]] std::uint64_t have() const { return file_ ? file_->size() : prefix_.size(); }
  [[nodiscard]] std::optional<std::uint64_t> total() const { return total_; }
  // A body has begun: a later transport failure is "mid-body".
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] bool changed() const { return changed_; }
  // Where the current response's bytes start within the object.
  [[nodiscard]] std::uint64_t asked_from() const { return asked_from_; }
  [[nodiscard]] std::unique_ptr<platform::StagingFile> take_file() { return std::move(file_); }

  // Forgets everything received: the next request asks for the whole object.
  void discard() {
    file_.reset();
    prefix_.clear();
    validator_.clear();
    total_.reset();
  }

 private:
  // A 206 continues our body only when it starts where we stopped, belongs
  // to an object of the same size and carries the same validators.
  [[nodiscard]] bool continues(const platform::ResponseHead& head) const {
    if (!head.content_range || head.content_range->first != have()) return false;
    if (total_ && head.content_range->complete && *head.content_range->complete != *total_) return false;
    if (!head.etag.empty() && head.etag != etag_) return false;
    if (!head.last_modified.empty() && !last_modified_.empty() && head.last_modified != last_modified_) return false;
    return true;
  }

  Expected<void> check_size(std::uint64_t bytes) const {
    if (bytes <= settings_.max_object_bytes) return {};
    return Error(shown_url_ + " is larger than the size limit of " + std::to_string(settings_.max_object_bytes) +
                 " bytes" + (total_ ? " (" + std::to_string(*total_) + " bytes announced)" : std::string()));
  }

  Expected<void> check_space(std::uint64_t bytes) const {
    auto free = settings_.free_space ? settings_.free_space(bin_dir_) : platform::free_space(bin_dir_);
    // A file system that cannot say is left to the writes to find out.
    if (!free || bytes <= *free) return {};
    return Error("not enough free space in " + files::display_path(bin_dir_) + " for " + shown_url_ + ": " +
                 std::to_string(bytes) + " bytes needed, " + std::to_string(*free) + " bytes free");
  }

  // The watcher's failures stay here: they change nothing in the download.
  void report_received(std::uint64_t bytes) const {
    if (!watcher_.on_received) return;
    try {
      watcher_.on_received(bytes);
    } catch (...) {
    }
  }

  Error staging_error(Error error) const {
    return std::move(error).with_context("write staging " + files::display_path(path_));
  }

  const std::filesystem::path& bin_dir_;
  std::filesystem::path path_;
  const DownloadSettings& settings_;
  std::string shown_url_;
  platform::BodyObserver* hash_;
  bool elf_;
  const platform::DownloadProgress& watcher_;

  std::string prefix_;
  std::unique_ptr<platform::StagingFile> file_;
  std::optional<std::uint64_t> total_;
  std::string validator_;
  std::string etag_;
  std::string last_modified_;
  std::uint64_t asked_from_ = 0;
  bool started_ = false;
  bool changed_ = false;
};


void report_retry(const platform::DownloadProgress& watcher, unsigned retry, unsigned retries, milliseconds wait) {
  if (!watcher.on_retry) return;
  try {
    watcher.on_retry(retry, retries, wait);
  } catch (...) {
  }
}

std::string bytes_so_far(std::uint64_t have, std::optional<std::uint64_t> total) {
  if (!total) return std::to_string(have) + " bytes";
  return std::to_string(have) + " of " + std::to_string(*total) + " bytes";
}

}  // namespace

std::optional<std::time_t> certificate_time(const DownloadSettings& settings, std::string_view binary,
                                            const ProgressSink& progress) {
  const system_clock::time_point now = settings.wall_clock ? settings.wall_clock() : system_clock::now();
  const system_clock::time_point built = program_build_time();
  if (now >= built) return std::nullopt;
  emit_phase(progress, binary, PipelinePhase::download_clock, {utc_text(now), utc_text(built)});
  return system_clock::to_time_t(built);
}

DownloadedObject download_object(const ObjectDownload& object, const std::filesystem::path& bin_dir,
                                 const DownloadSettings& settings, const ProgressSink& progress,
                                 const platform::DownloadProgress& download) {
  platform::HttpRequest request;
  request.url = object.url;
  request.shown_url = object.shown_url;
  request.max_rate = settings.max_rate;
  request.verify_time = object.verify_time;

  StagingSink sink(bin_dir, object.path, settings, object.shown_url, object.observer, object.elf, download);
  // Bytes so far count from the object's start, across requests.
  if (download.on_bytes) {
    request.on_bytes = [&download, &sink](std::uint64_t received, std::optional<std::uint64_t> total) {
      const std::uint64_t from = sink.asked_from();
      download.on_bytes(from + received, total ? std::optional(from + *total) : std::nullopt);
    };
  }

  DownloadedObject outcome;
  {
    // The watcher hears the end before the file is checked and reported.
    const platform::DownloadEndNotice end_notice(download);
    for (unsigned retry = 1;; ++retry) {
      sink.prepare_request(request);
      platform::FetchResult fetched = platform::https_fetch(request, sink);
      outcome.received_bytes += fetched.body_bytes;
      outcome.status = fetched.status;
      if (fetched.outcome) break;
      // Only a link that failed once a body had begun is worth asking again;
      // an object that changed on the way is asked for whole.
      const bool again = sink.changed() || (fetched.transport_failure && sink.started());
      if (!again || retry > settings.retries) {
        outcome.file = std::move(fetched.outcome).error();
        return outcome;
      }
      const milliseconds wait = retry_wait(settings, retry);
      emit_phase(progress, object.binary, PipelinePhase::download_retry,
                 {bytes_so_far(sink.have(), sink.total()), fetched.outcome.error().one_line(),
                  std::to_string(retry), std::to_string(settings.retries), wait_text(wait)});
      if (sink.changed()) sink.discard();
      report_retry(download, retry, settings.retries, wait);
      std::this_thread::sleep_for(wait);
    }
  }

  if (auto finished = sink.finish(); !finished) {
    outcome.file = std::move(finished).error();
    return outcome;
  }
  outcome.file = sink.take_file();
  return outcome;
}

}  // namespace orvex::engine
