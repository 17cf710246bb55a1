/*
 * Formats publish reports as plain text: a row for each build, then its patches and a count of its
 * removed files, in columns that line up. report_table collects all rows before it writes any,
 * since a column's width is known only once its longest cell is. The helpers turn single values
 * into text.
 */
#include "report_table.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace orvex::publish {

namespace {

using Row = std::array<std::string, 5>;

std::string seconds_text(std::chrono::steady_clock::duration took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(took).count());
  return text;
}

std::string object_text(const BuildReport& build) {
  return std::string(build.object == FileChange::written ? "published" : "unchanged") +
         signature_text(build.signature);
}

}  // namespace

// Each text starts with a comma because it is appended to another word: object_text gives
// "published, signed".
std::string signature_text(FileChange signature) {
  switch (signature) {
    case FileChange::written:
      return ", signed";
    case FileChange::unchanged:
      return ", signature kept";
    case FileChange::removed:
      return ", unsigned (old signature removed)";
    case FileChange::none:
      break;
  }
  return ", unsigned";
}

std::string utc_time_text(std::uint64_t unix_seconds) {
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  char text[48];
  // gmtime_r fails when the year does not fit its int, and strftime gives 0 when the buffer is too
  // small; the raw seconds are shown then.
  if (::gmtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return std::to_string(unix_seconds) + " s after the epoch";
  }
  return text;
}

std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  char text[32];
  // A whole of 0 shows "0.00 %" instead of dividing by zero; 200 of 1600 gives "12.50 %".
  const double share = whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  std::snprintf(text, sizeof text, "%.2f %%", share);
  return text;
}

std::string report_table(const std::vector<BuildReport>& builds, std::chrono::steady_clock::duration took) {
  std::vector<Row> rows{{"NAME", "SIZE", "SHA256", "OF BUILD", "RESULT"}};
  for (const BuildReport& build : builds) {
    rows.push_back({build.binary, std::to_string(build.size), build.sha256, "100 %",
                    object_text(build) + ", " + seconds_text(build.took)});
    for (const PatchReport& patch : build.patches) {
      rows.push_back({"  patch from", std::to_string(patch.size), patch.base_sha256, percent_text(patch.size, build.size),
                      patch.change == FileChange::written ? "written" : "unchanged"});
    }
    if (!build.removed.empty()) {
      rows.push_back({"  removed", "", std::to_string(build.removed.size()) + " file(s) outside the window", "", ""});
    }
  }
  // The heading row counts too. Each width is the largest size in its column, so the padding
  // subtraction below cannot wrap around.
  std::array<std::size_t, 5> widths{};
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Sizes and shares are right-aligned, the rest left-aligned.
      const std::string padding(widths[i] - row[i].size(), ' ');
      line += (i == 1 || i == 3) ? padding + row[i] : row[i] + padding;
      if (i + 1 < row.size()) line += "  ";
    }
    // Cuts the padding after the last filled cell, which in a "removed" row includes two blank
    // columns.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text + "Took " + seconds_text(took) + ".\n";
}

}  // namespace orvex::publish
