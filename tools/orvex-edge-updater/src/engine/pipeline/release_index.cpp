/*
 * Turns the text of a release index into a ReleaseIndex, or into an Error that says which part is
 * wrong. parse_release_index applies the length and nesting limits before it parses, then reads
 * the top-level fields and hands each entry of "binaries" to build_field, which reads the build,
 * its rollout and its patches. The small field helpers take a `where` text that becomes the start
 * of their message. The first failure ends the whole parse, so a caller gets either a complete
 * index or none.
 */
#include "engine/pipeline/release_index.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.hpp"

namespace orvex::engine {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_PATH_BYTES = 512;
// Also the length at which build_field cuts a binary's name in its messages.
constexpr std::size_t MAX_ROLLOUT_ID_BYTES = 128;
constexpr std::size_t MAX_PATCHES = 32;
// Objects, keys and arrays nested deeper than an index ever is.
constexpr int MAX_DEPTH = 8;
// 2^40 bytes, the upper limit size_field sets for builds and patches alike.
constexpr std::uint64_t MAX_BUILD_BYTES = std::uint64_t{1} << 40;

// Nesting is counted before parsing, so no input makes the parser (or the
// value it builds) recurse deeply.
bool nested_at_most(std::string_view text, int limit) {
  // Counts open brackets only. A full index reaches five levels: the index, "binaries", a build,
  // its "patches" and one patch.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so an escaped quote does not end the string and brackets
      // after it are still taken as text.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') {
      // With a limit of 8, the ninth bracket open at once ends the scan.
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      // Stray closing brackets can take the depth below zero and pass here; such text is not JSON,
      // and the parser refuses it.
      --depth;
    }
  }
  return true;
}

// Upper-case digits are refused because hashes are compared as text, both here as patch keys and
// later against computed digests. The type test must come first: get_ref throws on a value that is
// not a string.
bool is_sha256_hex(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Expected<std::string> sha256_field(const json& object, const char* key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end() || !is_sha256_hex(*found)) {
    return Error(where + ": \"" + key + "\" must be a sha256 in lower-case hex");
  }
  return found->get<std::string>();
}

// The parser marks only whole numbers without a minus sign as unsigned, so -1, 5.0 and "5" are all
// refused. The type is tested before get, so a fraction is never silently cut to a whole number.
Expected<std::uint64_t> unsigned_field(const json& object, const char* key, const std::string& where,
                                       std::uint64_t max) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > max) {
    return Error(where + ": \"" + key + "\" must be a whole number from 0 to " + std::to_string(max));
  }
  return found->get<std::uint64_t>();
}

Expected<std::uint64_t> size_field(const json& object, const std::string& where) {
  auto size = unsigned_field(object, "size", where, MAX_BUILD_BYTES);
  // An error from unsigned_field skips this test and is returned as it is.
  if (size && *size == 0) return Error(where + ": \"size\" must be above 0");
  return size;
}

Expected<std::string> path_field(const json& object, const char* key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return Error(where + ": \"" + key + "\" must be a path");
  const auto& path = found->get_ref<const std::string&>();
  if (!is_plain_relative_path(path)) {
    return Error(where + ": \"" + key + "\" is not a plain relative path below the base URL");
  }
  return path;
}

Expected<Rollout> rollout_field(const json& build, const std::string& where) {
  const auto found = build.find("rollout");
  // A build without a rollout goes to the whole fleet: the default Rollout has 10000 hundredths
  // and an empty id.
  if (found == build.end()) return Rollout{};
  const std::string here = where + ", rollout";
  if (!found->is_object()) return Error(here + ": must be an object");
  const auto id = found->find("id");
  if (id == found->end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > MAX_ROLLOUT_ID_BYTES) {
    return Error(here + ": \"id\" must be a text of 1 to " + std::to_string(MAX_ROLLOUT_ID_BYTES) + " bytes");
  }
  for (const char c : id->get_ref<const std::string&>()) {
    // Bytes above 0x7e are refused whether char is signed or not: as negative values they fall
    // below 0x21. This also keeps line feeds out of the id, which rollout_bucket relies on as its
    // separator.
    if (c < 0x21 || c > 0x7e) return Error(here + ": \"id\" must be printable ASCII without spaces");
  }
  const auto percent = found->find("percent");
  if (percent == found->end() || !percent->is_number()) return Error(here + ": \"percent\" must be a number");
  const double value = percent->get<double>();
  // The range is checked before the conversion, so the rounded result below stays within 0 to
  // 10000 and fits the cast.
  if (!std::isfinite(value) || value < 0 || value > 100) {
    return Error(here + ": \"percent\" must be from 0 to 100");
  }
  // Rounds to the nearest hundredth of a percent: 12.5 becomes 1250, 0.004 becomes 0 (no device),
  // and 99.996 becomes 10000 (every device).
  return Rollout{id->get<std::string>(), static_cast<std::uint32_t>(std::llround(value * 100))};
}

// Reads one entry of "binaries". A name the catalogue lacks is an error, not an entry to skip, so
// it refuses the whole index.
Expected<PublishedBuild> build_field(const std::string& binary, const json& build) {
  // The name comes from the index and has not been checked yet, so only its first 128 bytes go
  // into messages.
  const std::string where = "binary '" + binary.substr(0, MAX_ROLLOUT_ID_BYTES) + "'";
  if (catalogue::find_catalogue_entry(binary) == nullptr) return Error(where + " is not one this device deploys");
  if (!build.is_object()) return Error(where + ": must be an object");
  PublishedBuild published;
  auto sha256 = sha256_field(build, "sha256", where);
  if (!sha256) return std::move(sha256).error();
  published.sha256 = std::move(*sha256);
  auto size = size_field(build, where);
  if (!size) return std::move(size).error();
  published.size = *size;
  auto object = path_field(build, "object", where);
  if (!object) return std::move(object).error();
  published.object = std::move(*object);
  auto rollout = rollout_field(build, where);
  if (!rollout) return std::move(rollout).error();
  published.rollout = std::move(*rollout);

  const auto patches = build.find("patches");
  // Patches are optional; without them the build can only be fetched as a full object.
  if (patches == build.end()) return published;
  if (!patches->is_object()) return Error(where + ": \"patches\" must be an object");
  // Exactly 32 patches pass, 33 do not; the count is checked before any patch is read.
  if (patches->size() > MAX_PATCHES) {
    return Error(where + ": more than " + std::to_string(MAX_PATCHES) + " patches");
  }
  for (const auto& [base, patch] : patches->items()) {
    const std::string here = where + ", patch from " + base.substr(0, 64);
    // The key is wrapped in a json value to reuse the same test as for the hash fields. It has to
    // be lower-case hex, since it stands for the digest of an installed file.
    if (!is_sha256_hex(json(base))) return Error(where + ": a patch's key must be the sha256 of its base build");
    if (!patch.is_object()) return Error(here + ": must be an object");
    PublishedPatch listed;
    auto path = path_field(patch, "path", here);
    if (!path) return std::move(path).error();
    listed.path = std::move(*path);
    auto patch_size = size_field(patch, here);
    if (!patch_size) return std::move(patch_size).error();
    listed.size = *patch_size;
    auto patch_sha256 = sha256_field(patch, "sha256", here);
    if (!patch_sha256) return std::move(patch_sha256).error();
    listed.sha256 = std::move(*patch_sha256);
    published.patches.emplace(base, std::move(listed));
  }
  return published;
}

// The maximum passed here is the largest int64, so the cast below cannot change the value.
Expected<std::int64_t> time_field(const json& index, const char* key) {
  auto seconds = unsigned_field(index, key, "the index", std::numeric_limits<std::int64_t>::max());
  if (!seconds) return std::move(seconds).error();
  return static_cast<std::int64_t>(*seconds);
}

}  // namespace

// Cuts one segment off the front per round and tests it. "fw/app.bin" gives "fw", then "app.bin",
// and passes. "/fw", "fw//app" and "fw/" each yield an empty segment and fail, so absolute paths
// and trailing slashes need no test of their own. Characters such as '%', ':' and '\' are outside
// the allowed set, which rules out escapes and URL schemes.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.size() > MAX_PATH_BYTES) return false;
  constexpr std::string_view SEGMENT_BYTES =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-~";
  for (;;) {
    const std::size_t slash = path.find('/');
    // Without a slash, find gives npos and substr takes the whole rest as the last segment.
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (segment.find_first_not_of(SEGMENT_BYTES) != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Expected<ReleaseIndex> parse_release_index(std::string_view text) {
  const auto refused = [](Error error) { return std::move(error).with_context("not a usable release index"); };
  // The length is tested first, so the scan and the parser below work on a bounded amount of text.
  if (text.size() > MAX_RELEASE_INDEX_BYTES) {
    return refused(Error("larger than " + std::to_string(MAX_RELEASE_INDEX_BYTES) + " bytes"));
  }
  if (!nested_at_most(text, MAX_DEPTH)) return refused(Error("nested deeper than an index is"));
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line must
  // test before any other use.
  const json index = json::parse(text.begin(), text.end(), nullptr, false);
  if (index.is_discarded()) return refused(Error("not valid JSON"));
  if (!index.is_object()) return refused(Error("not a JSON object"));
  const auto format = index.find("format");
  // The format is settled before any other field is read, since the rest is understood only in
  // format 1. The number must be written as 1; 1.0 is refused.
  if (format == index.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != 1) {
    return refused(Error("\"format\" must be 1"));
  }
  ReleaseIndex parsed;
  // Held to the int64 range although the field is unsigned.
  auto sequence = unsigned_field(index, "sequence", "the index", std::numeric_limits<std::int64_t>::max());
  if (!sequence) return refused(std::move(sequence).error());
  parsed.sequence = *sequence;
  auto published = time_field(index, "published_at");
  if (!published) return refused(std::move(published).error());
  parsed.published_at = *published;
  auto expires = time_field(index, "expires_at");
  if (!expires) return refused(std::move(expires).error());
  parsed.expires_at = *expires;

  const auto binaries = index.find("binaries");
  if (binaries == index.end() || !binaries->is_object()) return refused(Error("\"binaries\" must be an object"));
  if (binaries->size() > catalogue::ALLOWED_BINARIES.size()) return refused(Error("more binaries than the catalogue has"));
  // A json object holds each name once, so emplace below does not meet a name already present. One
  // bad build refuses the index, including the builds read before it.
  for (const auto& [binary, build] : binaries->items()) {
    auto read = build_field(binary, build);
    if (!read) return refused(std::move(read).error());
    parsed.binaries.emplace(binary, std::move(*read));
  }
  return parsed;
}

}  // namespace orvex::engine
