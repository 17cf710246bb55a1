/*
 * Keeps two JSON records in the state directory: the release index accepted last, and what the
 * last check saw of each binary. They are read with different strictness: a damaged index record
 * is an error, since taking it as absent would drop the version floor, while an unreadable or
 * malformed check record counts as none. Both parsers use lookups that turn a missing key or a
 * wrong type into nothing, and both writers prepare the directory first.
 */
#include "engine/records/release_record.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "files/durable_file.hpp"

namespace orvex::engine {

namespace {

using nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

// The pointer refers into `object` and is valid only while that JSON value lives unchanged, so
// callers copy the string into their result.
const std::string* text_member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

std::optional<std::int64_t> seconds_member(const json& object, const char* key) {
  const auto found = object.find(key);
  // Parsed non-negative integers are stored as unsigned, so this one test refuses negative,
  // fractional and quoted numbers.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

Expected<std::optional<KeptReleaseIndex>> read_kept_release_index(const StateStore& store) {
  auto text = store.read(KEPT_RELEASE_FILE);
  if (!text) return std::move(text).error();
  // The outer Expected tells whether the read worked, the inner optional whether there was a
  // record at all.
  if (!*text) return std::optional<KeptReleaseIndex>();
  // Malformed text gives a discarded value here, which is no object, so all three pointers stay
  // null and the error below is returned.
  const json record = json::parse(**text, nullptr, false);
  const std::string* bytes = record.is_object() ? text_member(record, "index") : nullptr;
  const std::string* etag = record.is_object() ? text_member(record, "etag") : nullptr;
  const std::string* signature = record.is_object() ? text_member(record, "signature") : nullptr;
  // Only a missing or non-text member is damage; an empty signature passes, as it means that none
  // was checked.
  if (bytes == nullptr || etag == nullptr || signature == nullptr) {
    return Error("damaged record of the accepted release index " +
                 files::display_path(store.path_of(KEPT_RELEASE_FILE)) +
                 " (remove it to accept whatever index the server has)");
  }
  return std::optional<KeptReleaseIndex>(KeptReleaseIndex{*bytes, *etag, *signature});
}

Expected<void> keep_release_index(const StateStore& store, const KeptReleaseIndex& kept) {
  if (auto ready = store.prepare(); !ready) return ready;
  return store.write(KEPT_RELEASE_FILE,
                     dump(json{{"index", kept.bytes}, {"etag", kept.etag}, {"signature", kept.signature}}));
}

std::string release_check_text(const ReleaseCheck& check) {
  json binaries = json::object();
  for (const auto& [name, seen] : check.binaries) binaries[name] = {{"sha256", seen.sha256}, {"outcome", seen.outcome}};
  return dump(json{{"checked_unix", check.checked_unix},
                   {"sequence", check.sequence},
                   {"expires_unix", check.expires_unix},
                   {"binaries", std::move(binaries)}});
}

std::optional<ReleaseCheck> parse_release_check(std::string_view text) {
  const json record = json::parse(text.begin(), text.end(), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto checked = seconds_member(record, "checked_unix");
  const auto expires = seconds_member(record, "expires_unix");
  // Goes through the same helper as the times, so the sequence is held to the same upper limit.
  const auto sequence = seconds_member(record, "sequence");
  const auto binaries = record.find("binaries");
  if (!checked || !expires || !sequence || binaries == record.end() || !binaries->is_object()) return std::nullopt;
  ReleaseCheck check{*checked, static_cast<std::uint64_t>(*sequence), *expires, {}};
  for (const auto& [name, seen] : binaries->items()) {
    const std::string* sha256 = seen.is_object() ? text_member(seen, "sha256") : nullptr;
    const std::string* outcome = seen.is_object() ? text_member(seen, "outcome") : nullptr;
    // One malformed entry rejects the whole record, so a caller does not get a partial list of
    // binaries.
    if (sha256 == nullptr || outcome == nullptr) return std::nullopt;
    check.binaries.emplace(name, ReleaseCheckBinary{*sha256, *outcome});
  }
  return check;
}

std::optional<ReleaseCheck> read_release_check(const StateStore& store) {
  auto text = store.read(RELEASE_CHECK_FILE);
  if (!text || !*text) return std::nullopt;
  return parse_release_check(**text);
}

Expected<void> write_release_check(const StateStore& store, const ReleaseCheck& check) {
  if (auto ready = store.prepare(); !ready) return ready;
  return store.write(RELEASE_CHECK_FILE, release_check_text(check));
}

}  // namespace orvex::engine
