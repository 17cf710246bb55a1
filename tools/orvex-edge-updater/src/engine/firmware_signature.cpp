#include "engine/firmware_signature.hpp"

#include "platform/durable_file.hpp"
#include "platform/https_client.hpp"
#include "platform/small_file.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";
// minisign's own files are a few hundred bytes.
constexpr size_t MAX_SIGNATURE_BYTES = 4096;
// A keys file holds a handful of 56-character lines; anything far larger
// is not one.
constexpr size_t MAX_KEYS_FILE_BYTES = 64 * 1024;

void append(std::vector<platform::MinisignPublicKey>& keys, const std::vector<platform::MinisignPublicKey>& more) {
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

Expected<void> check_signed_file_name(std::string_view comment, std::string_view object_name) {
  const std::vector<std::string_view> names = signed_file_names(comment);
  for (const std::string_view name : names) {
    if (name == object_name) return {};
  }
  if (names.empty()) return Error("signed for another file: the trusted comment names no file");
  return Error("signed for another file: '" + std::string(names.front()) + "'");
}

Expected<void> check_signature(std::string_view body, const platform::MinisignPrehash* prehash,
                               const std::string& object_url, std::string_view object_name,
                               std::span<const platform::MinisignPublicKey> keys) {
  auto text = platform::https_get(object_url + std::string(SIGNATURE_SUFFIX), {}, MAX_SIGNATURE_BYTES);
  if (!text) return std::move(text).error().with_context("cannot fetch the signature object");
  auto signature = platform::parse_minisign_signature(*text);
  if (!signature) return std::move(signature).error().with_context("malformed signature");
  if (auto verified = platform::verify_minisign_signature(body, *signature, keys, prehash); !verified) {
    return verified;
  }
  return check_signed_file_name(signature->trusted_comment, object_name);
}

}  // namespace

Expected<std::vector<platform::MinisignPublicKey>> load_firmware_keys(const std::string& keys_path) {
  std::vector<platform::MinisignPublicKey> keys;
  const BuiltInFirmwareKeys built_in = built_in_firmware_keys();
  if (!built_in.text.empty()) {
    auto parsed = platform::parse_minisign_public_keys(built_in.text);
    if (!parsed) return std::move(parsed).error().with_context("firmware public keys " + std::string(built_in.origin));
    append(keys, *parsed);
  }
  // Empty: no keys file. Any other value, even one that is not UTF-8, must
  // name a good one: a broken setting never means "unsigned".
  const std::string& path = keys_path;
  if (!path.empty()) {
    auto file = platform::read_small_file(path, MAX_KEYS_FILE_BYTES);
    auto parsed = file ? platform::parse_minisign_public_keys(file->bytes)
                       : Expected<std::vector<platform::MinisignPublicKey>>(std::move(file).error());
    if (!parsed) {
      return std::move(parsed).error().with_context("firmware public keys " + platform::display_path(path));
    }
    append(keys, *parsed);
  }
  return keys;
}

// Hashes the download while it arrives: the network, not the hash, sets
// the pace, and the body is not read a second time.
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

  platform::MinisignPrehash prehash;
  size_t bytes = 0;
};

FirmwareSignatureCheck::FirmwareSignatureCheck(std::vector<platform::MinisignPublicKey> keys) : keys_(std::move(keys)) {
  if (!keys_.empty()) download_hash_ = std::make_shared<DownloadHash>();
}

platform::BodyObserver* FirmwareSignatureCheck::download_observer() { return download_hash_.get(); }

Expected<void> FirmwareSignatureCheck::check(std::string_view body, const std::string& object_url,
                                             std::string_view object_name) const {
  if (keys_.empty()) return {};
  // A hash of anything but exactly this body is not used.
  const platform::MinisignPrehash* prehash =
      download_hash_ && download_hash_->bytes == body.size() ? &download_hash_->prehash : nullptr;
  if (auto checked = check_signature(body, prehash, object_url, object_name, keys_); !checked) {
    return std::move(checked).error().with_context("signature check failed for " + object_url);
  }
  return {};
}

}  // namespace orvex::engine
