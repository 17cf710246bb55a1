/*
 * Turns a ReleaseIndex into JSON text and back, and converts rollout shares between hundredths of
 * a percent, decimal text and JSON numbers. parse_index_json checks the top level and hands each
 * binary to parse_binary, which fetches members through small typed helpers. The first failure
 * ends the parse with an error naming the member, so a caller gets a complete index or none.
 * Members the reader does not look up are ignored. Whatever index_json writes has to stay within
 * what the reader accepts, so the two sides change together.
 */
#include "release_index.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.hpp"
#include "publish_tree.hpp"

namespace orvex::publish {

namespace {

using Json = nlohmann::json;

// A share as a JSON number: whole percentages as integers ("100"), the
// rest as the shortest decimal that reads back the same ("12.5").
nlohmann::ordered_json percent_value(RolloutShare share) {
  // 10000 becomes the integer 100 and 1250 the double 12.5. share_member rounds the double back to
  // hundredths, so a share survives the round trip exactly.
  if (share % 100 == 0) return share / 100;
  return static_cast<double>(share) / 100.0;
}

Error bad_index(std::string what) { return Error(std::move(what)).with_context("damaged " + std::string(INDEX_FILE)); }

// A relative path of the tree: names of [A-Za-z0-9._-] between single
// slashes, none of them "." or "..".
bool is_tree_path(std::string_view path) {
  if (path.empty() || path.size() > 512) return false;
  std::size_t start = 0;
  // The <= gives a path that ends in a slash one more round: for "a/" it starts at 2, finds an
  // empty name and refuses it. For "a" start becomes 2, past the size of 1, and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Null means the key is absent. A key holding a JSON null gives a pointer to that null, which the
// callers' type checks then refuse. The pointer leads into `object` and is good only as long as
// that lives.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Expected<std::uint64_t> unsigned_member(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = member(object, key);
  // The JSON library marks only non-negative integers that fit 64 bits as unsigned, so -1, 5.0 and
  // larger numbers fail here before get could convert them.
  if (value == nullptr || !value->is_number_unsigned()) {
    return bad_index(std::string(where) + "." + std::string(key) + " is not a whole number");
  }
  return value->get<std::uint64_t>();
}

Expected<std::string> sha256_member(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || !is_sha256_hex(value->get_ref<const std::string&>())) {
    return bad_index(std::string(where) + "." + std::string(key) + " is not a sha256");
  }
  return value->get<std::string>();
}

Expected<std::string> path_member(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || !is_tree_path(value->get_ref<const std::string&>())) {
    return bad_index(std::string(where) + "." + std::string(key) + " is not a path inside the tree");
  }
  return value->get<std::string>();
}

Expected<RolloutShare> share_member(const Json& rollout, std::string_view where) {
  const Json* value = member(rollout, "percent");
  if (value != nullptr && value->is_number()) {
    // Many decimals are not exact in binary: 0.29 * 100 comes out just below 29, so the nearest
    // whole number is taken and a tiny gap allowed. 12.345 gives 1234.5, half a step from 1235,
    // and is refused. The range test has to come before the cast, which is undefined for a double
    // the integer cannot hold.
    const double hundredths = value->get<double>() * 100.0;
    const double whole = std::round(hundredths);
    if (whole >= 0 && whole <= FULL_ROLLOUT && std::abs(hundredths - whole) < 1e-6) {
      return static_cast<RolloutShare>(whole);
    }
  }
  return bad_index(std::string(where) + ".rollout.percent is not a percentage with at most two decimals");
}

Expected<IndexBinary> parse_binary(const std::string& name, const Json& value) {
  const std::string where = "binaries." + name;
  if (catalogue::find_catalogue_entry(name) == nullptr) return bad_index(where + " is not a binary of the catalogue");
  if (!value.is_object()) return bad_index(where + " is not an object");
  IndexBinary binary;
  auto sha256 = sha256_member(value, "sha256", where);
  if (!sha256) return std::move(sha256).error();
  auto size = unsigned_member(value, "size", where);
  if (!size) return std::move(size).error();
  auto object = path_member(value, "object", where);
  if (!object) return std::move(object).error();
  binary.sha256 = std::move(*sha256);
  binary.size = *size;
  binary.object = std::move(*object);

  const Json* rollout = member(value, "rollout");
  if (rollout == nullptr || !rollout->is_object()) return bad_index(where + ".rollout is not an object");
  const Json* id = member(*rollout, "id");
  // The id is held to 64 characters and to the rules for tree paths; "seq-7" from rollout_id_for
  // passes.
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 64 || !is_tree_path(id->get_ref<const std::string&>())) {
    return bad_index(where + ".rollout.id is not a short name");
  }
  binary.rollout_id = id->get<std::string>();
  auto share = share_member(*rollout, where);
  if (!share) return std::move(share).error();
  binary.rollout = *share;

  const Json* patches = member(value, "patches");
  // The member must be there even when the build has no patches; it is then an empty object. Keys
  // are unique once the JSON is parsed, so the emplace below never meets an earlier entry.
  if (patches == nullptr || !patches->is_object()) return bad_index(where + ".patches is not an object");
  for (const auto& [base, patch_value] : patches->items()) {
    const std::string patch_where = where + ".patches." + base;
    if (!is_sha256_hex(base)) return bad_index(patch_where + ": the key is not a sha256");
    if (!patch_value.is_object()) return bad_index(patch_where + " is not an object");
    auto path = path_member(patch_value, "path", patch_where);
    if (!path) return std::move(path).error();
    auto patch_size = unsigned_member(patch_value, "size", patch_where);
    if (!patch_size) return std::move(patch_size).error();
    auto patch_sha256 = sha256_member(patch_value, "sha256", patch_where);
    if (!patch_sha256) return std::move(patch_sha256).error();
    binary.patches.emplace(base, IndexPatch{std::move(*path), *patch_size, std::move(*patch_sha256)});
  }
  return binary;
}

}  // namespace

std::optional<RolloutShare> parse_rollout_percent(std::string_view text) {
  const std::size_t point = text.find('.');
  // Without a point, substr(0, npos) is the whole text. `point` is tested again below to tell "12"
  // from "12.": the fraction is empty in both, but only the second is refused.
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits_only = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.empty() || whole.size() > 3 || !digits_only(whole)) return std::nullopt;
  if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 2 || !digits_only(fraction))) {
    return std::nullopt;
  }
  // At most three digits come before the point, so the share stays below 100000 and cannot
  // overflow before the limit is tested. "12.5" runs 12, 1200, then 5 * 10 more for 1250; "100.01"
  // reaches 10001 and is refused.
  RolloutShare share = 0;
  for (const char digit : whole) share = share * 10 + static_cast<RolloutShare>(digit - '0');
  share *= 100;
  if (!fraction.empty()) share += static_cast<RolloutShare>(fraction[0] - '0') * 10;
  if (fraction.size() == 2) share += static_cast<RolloutShare>(fraction[1] - '0');
  if (share > FULL_ROLLOUT) return std::nullopt;
  return share;
}

std::string rollout_percent_text(RolloutShare share) {
  std::string text = std::to_string(share / 100);
  const RolloutShare hundredths = share % 100;
  // The tenths digit is written even when it is 0: 1205 leaves 5 hundredths and gives "12.05". For
  // 1250 the second digit is 0 and left out.
  if (hundredths != 0) {
    text += "." + std::to_string(hundredths / 10);
    if (hundredths % 10 != 0) text += std::to_string(hundredths % 10);
  }
  return text;
}

std::string rollout_id_for(std::uint64_t sequence) { return "seq-" + std::to_string(sequence); }

std::string index_json(const ReleaseIndex& index) {
  using Ordered = nlohmann::ordered_json;
  // Made an object from the start: a default value would be dumped as null when nothing is added,
  // and the reader demands an object. The maps iterate in key order and ordered_json keeps the
  // order of insertion, so equal indexes give equal bytes.
  Ordered binaries = Ordered::object();
  for (const auto& [name, binary] : index.binaries) {
    Ordered patches = Ordered::object();
    for (const auto& [base, patch] : binary.patches) {
      patches[base] = Ordered{{"path", patch.path}, {"size", patch.size}, {"sha256", patch.sha256}};
    }
    Ordered rollout{{"id", binary.rollout_id}, {"percent", percent_value(binary.rollout)}};
    binaries[name] = Ordered{{"sha256", binary.sha256}, {"size", binary.size}, {"object", binary.object},
                             {"rollout", std::move(rollout)}, {"patches", std::move(patches)}};
  }
  const Ordered document{{"format", INDEX_FORMAT},
                         {"sequence", index.sequence},
                         {"published_at", index.published_at},
                         {"expires_at", index.expires_at},
                         {"binaries", std::move(binaries)}};
  return document.dump();
}

Expected<ReleaseIndex> parse_index_json(std::string_view text) {
  // With exceptions off, bad text gives a discarded value instead of a throw, so that is tested
  // before the value is used.
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return bad_index("it is not JSON");
  if (!document.is_object()) return bad_index("it is not a JSON object");
  auto format = unsigned_member(document, "format", "index");
  if (!format) return std::move(format).error();
  // Tested ahead of the other members, so an index of another format is reported as that and not
  // as one with an odd member.
  if (*format != INDEX_FORMAT) return bad_index("format " + std::to_string(*format) + " is not one this publisher writes");
  ReleaseIndex index;
  for (const auto& [key, target] : {std::pair{"sequence", &index.sequence}, std::pair{"published_at", &index.published_at},
                                    std::pair{"expires_at", &index.expires_at}}) {
    auto value = unsigned_member(document, key, "index");
    if (!value) return std::move(value).error();
    *target = *value;
  }
  const Json* binaries = member(document, "binaries");
  if (binaries == nullptr || !binaries->is_object()) return bad_index("index.binaries is not an object");
  for (const auto& [name, value] : binaries->items()) {
    auto binary = parse_binary(name, value);
    if (!binary) return std::move(binary).error();
    index.binaries.emplace(name, std::move(*binary));
  }
  return index;
}

}  // namespace orvex::publish
