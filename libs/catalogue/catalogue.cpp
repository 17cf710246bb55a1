/*
 * Turns an update request into a checked list of binary names without duplicates. The single-field
 * form settles `all` and the empty field itself, then hands over to ordered_target_binaries, which
 * looks up each name in the catalogue. One unknown name fails the whole request.
 */
#include "catalogue/catalogue.hpp"

#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "common/unicode.hpp"

namespace orvex::catalogue {

namespace {

// Must match the catalogue's spelling exactly, or the final partition moves nothing.
constexpr std::string_view LAST_BINARY = "fleet-agent";

}  // namespace

const CatalogueEntry* find_catalogue_entry(std::string_view binary) {
  for (const auto& entry : ALLOWED_BINARIES) {
    // Points into the constant table, so it stays valid for the whole program.
    if (entry.binary == binary) return &entry;
  }
  return nullptr;
}

Error unsupported_binary_error(std::string_view binary) {
  std::string message = "Unsupported binary '";
  message += binary;
  message += "'. Allowed: ";
  for (std::size_t i = 0; i < ALLOWED_BINARIES.size(); ++i) {
    if (i > 0) message += ", ";
    message += ALLOWED_BINARIES[i].binary;
  }
  return Error(std::move(message));
}

Expected<TargetList> ordered_target_binaries(bool all, const std::vector<std::string>& names) {
  std::vector<std::string> candidates;
  if (all) {
    for (const auto& entry : ALLOWED_BINARIES) candidates.emplace_back(entry.binary);
  } else {
    for (const std::string& value : names) {
      std::size_t begin = 0;
      while (true) {
        const std::size_t comma = value.find(',', begin);
        const std::string_view piece = trim_unicode_white_space(
            std::string_view(value).substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        // Empty pieces are skipped: "a, b,,c" gives a, b and c.
        if (!piece.empty()) candidates.emplace_back(piece);
        if (comma == std::string::npos) break;
        begin = comma + 1;
      }
    }
  }
  if (candidates.empty()) return Error("No binaries to update: use --all or --binary <name>");

  TargetList targets;
  std::set<std::string_view> seen;
  for (const std::string& candidate : candidates) {
    const CatalogueEntry* entry = find_catalogue_entry(candidate);
    if (entry == nullptr) return unsupported_binary_error(candidate);
    // The first mention keeps its place; later ones are dropped. The set's views refer to the
    // catalogue's own text.
    if (seen.insert(entry->binary).second) targets.emplace_back(entry->binary);
  }

  // The fleet agent goes last: it is the device's link to the fleet, so it
  // restarts only after everything else is done.
  std::stable_partition(targets.begin(), targets.end(),
                        [](const std::string& name) { return name != LAST_BINARY; });
  return targets;
}

Expected<TargetList> ordered_targets_from_binary_field(std::string_view field) {
  const std::string_view trimmed = trim_unicode_white_space(field);
  // The keyword counts only as the whole field; in "all,chart-server" it is looked up as a name
  // and refused.
  if (equals_ascii_ignore_case(trimmed, "all")) return ordered_target_binaries(true, {});
  if (trimmed.empty()) return Error("binary is required (one name, comma-separated names, or `all`)");
  return ordered_target_binaries(false, {std::string(trimmed)});
}

}  // namespace orvex::catalogue
