#include "engine/pipeline/firmware_signature.hpp"

#include <optional>

#include "engine/records/signature_floor.hpp"
#include "files/durable_file.hpp"
#include "platform/https_client.hpp"
#include "files/small_file.hpp"
#include "platform/staging_file.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";
// minisign's own files are a few hundred bytes.
constexpr size_t MAX_SIGNATURE_BYTES = 4096;
// A keys file holds a handful of 56-character lines; anything far larger
// is not one.
constexpr size_t MAX_KEYS_FILE_BYTES = 64 * 1024;

void append(std::vector<minisign::MinisignPublicKey>& keys, const std::vector<minisign::MinisignPublicKey>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
}

// The names in the trusted comment's "file:" fields (tab-separated, as
// minisign writes "timestamp:<n>\tfile:<name>").
std::vector<std::string_view> signed_file_names(std::string_view comment) {
  constexpr std::string_view FILE_FIELD = "file:";
  std::vector<std::string_view> names;
  for (;;) {
    const size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(FILE_FIELD)) names.push_back(field.substr(FILE_FIELD.size()));
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return names;
}

Expected<minisign::MinisignSignature> fetch_signature(const std::string& object_url, const std::string& shown_url) {
  auto text = platform::https_get(object_url + std::string(SIGNATURE_SUFFIX), {}, MAX_SIGNATURE_BYTES, nullptr, {},
                                  shown_url + std::string(SIGNATURE_SUFFIX));
  if (!text) return std::move(text).error().with_context("cannot fetch the signature object");
  auto signature = minisign::parse_minisign_signature(*text);
  if (!signature) return std::move(signature).error().with_context("malformed signature");
  return signature;
}

// What a signature says without the file: a trusted key, an authentic
// trusted comment naming the object, and a signature time not behind
// `installed`. The signature time, when the comment has one.
Expected<std::optional<std::uint64_t>> check_trusted_comment(const minisign::MinisignSignature& signature,
                                                             std::string_view object_name,
                                                             std::span<const minisign::MinisignPublicKey> keys,
                                                             std::optional<std::uint64_t> installed) {
  if (auto authentic = minisign::verify_minisign_trusted_comment(signature, keys); !authentic) {
    return std::move(authentic).error();
  }
  if (auto named = check_signed_file_name(signature.trusted_comment, object_name); !named) {
    return std::move(named).error();
  }
  return check_signature_time(signature.trusted_comment, installed);
}

// `staged_fd` holds the `size` bytes to check; `prehash`, when given, is
// their hash. A legacy signature covers the file itself: it is checked over
// the file mapped, never read into memory or fetched again.
Expected<void> check_file_signature(int staged_fd, std::uint64_t size, const minisign::MinisignPrehash* prehash,
                                    const minisign::MinisignSignature& signature,
                                    std::span<const minisign::MinisignPublicKey> keys) {
  const bool needs_file = signature.algorithm == minisign::MinisignAlgorithm::ed25519 || prehash == nullptr;
  std::optional<platform::MappedFile> mapped;
  if (needs_file) {
    auto file = platform::MappedFile::map(staged_fd, size);
    if (!file) return std::move(file).error().with_context("cannot map the staged file");
    mapped.emplace(std::move(*file));
  }
  const std::string_view file = mapped ? mapped->bytes() : std::string_view();
  return minisign::verify_minisign_signature(file, signature, keys, needs_file ? nullptr : prehash);
}

}  // namespace

Expected<void> check_signed_file_name(std::string_view comment, std::string_view object_name) {
  const std::vector<std::string_view> names = signed_file_names(comment);
  for (const std::string_view name : names) {
    if (name == object_name) return {};
  }
  if (names.empty()) return Error("signed for another file: the trusted comment names no file");
  return Error("signed for another file: '" + std::string(names.front()) + "'");
}

Expected<std::vector<minisign::MinisignPublicKey>> load_firmware_keys(const std::string& keys_path) {
  std::vector<minisign::MinisignPublicKey> keys;
  const BuiltInFirmwareKeys built_in = built_in_firmware_keys();
  if (!built_in.text.empty()) {
    auto parsed = minisign::parse_minisign_public_keys(built_in.text);
    if (!parsed) return std::move(parsed).error().with_context("firmware public keys " + std::string(built_in.origin));
    append(keys, *parsed);
  }
  // Empty: no keys file. Any other value, even one that is not UTF-8, must
  // name a good one: a broken setting never means "unsigned".
  const std::string& path = keys_path;
  if (!path.empty()) {
    auto file = files::read_small_file(path, MAX_KEYS_FILE_BYTES);
    auto parsed = file ? minisign::parse_minisign_public_keys(file->bytes)
                       : Expected<std::vector<minisign::MinisignPublicKey>>(std::move(file).error());
    if (!parsed) {
      return std::move(parsed).error().with_context("firmware public keys " + files::display_path(path));
    }
    append(keys, *parsed);
  }
  return keys;
}

// Hashes the staged bytes as they are written, on the staging file's own
// thread: the network, not the hash, sets the pace, and the file is not
// read a second time.
class FirmwareSignatureCheck::DownloadHash : public platform::BodyObserver {
 public:
  void restart() override {
    prehash.restart();
    bytes = 0;
  }
  void received(std::string_view piece) override {
    prehash.update(piece);
    bytes += piece.size();
  }

  minisign::MinisignPrehash prehash;
  std::uint64_t bytes = 0;
};

FirmwareSignatureCheck::FirmwareSignatureCheck(std::vector<minisign::MinisignPublicKey> keys) : keys_(std::move(keys)) {
  if (!keys_.empty()) download_hash_ = std::make_shared<DownloadHash>();
}

platform::BodyObserver* FirmwareSignatureCheck::download_observer() { return download_hash_.get(); }

Expected<void> FirmwareSignatureCheck::check_before_download(const std::string& object_url,
                                                             const std::string& shown_url,
                                                             std::string_view object_name) {
  signed_time_.reset();
  // A patched build that failed leaves the full object to fetch, under the
  // same signature.
  if (signature_ && signature_object_url_ == object_url) return {};
  signature_.reset();
  comment_time_.reset();
  if (keys_.empty()) return {};
  auto signature = fetch_signature(object_url, shown_url);
  auto time = signature ? check_trusted_comment(*signature, object_name, keys_, installed_signed_)
                        : Expected<std::optional<std::uint64_t>>(std::move(signature).error());
  if (!time) return std::move(time).error().with_context("signature check failed for " + shown_url);
  signature_ = std::move(*signature);
  signature_object_url_ = object_url;
  comment_time_ = *time;
  return {};
}

Expected<void> FirmwareSignatureCheck::check(int staged_fd, std::uint64_t size, const std::string& object_url,
                                             const std::string& shown_url, std::string_view object_name) {
  signed_time_.reset();
  if (keys_.empty()) return {};
  // Fetched and its comment checked before the download, normally.
  if (!signature_) {
    if (auto early = check_before_download(object_url, shown_url, object_name); !early) return early;
  }
  // A hash of anything but exactly these bytes is not used.
  const minisign::MinisignPrehash* prehash =
      download_hash_ && download_hash_->bytes == size ? &download_hash_->prehash : nullptr;
  if (auto checked = check_file_signature(staged_fd, size, prehash, *signature_, keys_); !checked) {
    return std::move(checked).error().with_context("signature check failed for " + shown_url);
  }
  signed_time_ = comment_time_;
  return {};
}

}  // namespace orvex::engine
