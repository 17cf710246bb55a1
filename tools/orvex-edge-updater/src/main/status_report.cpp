/*
 * Turns the collected state of the installed binaries into a padded text table or a compact JSON
 * object. run_status gathers the data once, then picks one of the two forms by
 * progress_json_lines. Both forms take the same list and the same two flags, which add the fetched
 * and release details. The JSON is built as an open object and dumped in a separate step, so
 * run_status can add its own keys before the text is made.
 */
#include "main/status_report.hpp"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "engine/records/recorded_update.hpp"
#include "engine/records/release_record.hpp"
#include "engine/utc_text.hpp"
#include "files/file_digest.hpp"

namespace orvex::cli {

namespace {

constexpr std::string_view NONE = "-";

// "2026-12-15 20:56:28 UTC", or "-" for 0.
std::string utc_time(std::int64_t unix_seconds) {
  // Zero stands for "no time known", and negative values are shown the same way instead of as a
  // date before 1970.
  if (unix_seconds <= 0) return std::string(NONE);
  return engine::utc_text(static_cast<std::time_t>(unix_seconds));
}

std::string or_none(const std::string& text) { return text.empty() ? std::string(NONE) : text; }

// Messages are one line in the table whatever they hold.
std::string one_line(std::string text) {
  for (char& c : text) {
    // Each character is swapped for one space, so the length stays the same and "\r\n" becomes two
    // spaces. A newline left in would split the row over two lines.
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

std::string fetched_text(const std::optional<engine::FetchedFirmware>& fetched) {
  if (!fetched) return std::string(NONE);
  return std::string(fetched->kind()) + " " + std::to_string(fetched->bytes);
}

}  // namespace

std::string status_table(const std::vector<engine::BinaryStatus>& binaries, bool with_fetched, bool with_release) {
  using Row = std::vector<std::string>;
  std::vector<Row> rows{{"BINARY", "INSTALLED", "SIZE", "MODIFIED", "SHA256", "UNIT", "STATE", "PID", "SIGNED",
                         "LAST UPDATE", "FINISHED", "MESSAGE"}};
  // Inserting before the last element keeps MESSAGE at the end. With both flags the tail reads
  // FINISHED, FETCHED, RELEASE BUILD, RELEASE, MESSAGE, and the rows below must insert their cells
  // in this same order to stay under their headings.
  if (with_fetched) rows.front().insert(rows.front().end() - 1, "FETCHED");
  if (with_release) rows.front().insert(rows.front().end() - 1, {"RELEASE BUILD", "RELEASE"});
  for (const engine::BinaryStatus& status : binaries) {
    // An empty active state means there is no unit state to show, and the cell becomes "-". When
    // only the sub state is empty, the cell reads like "active/-".
    const bool unit_known = !status.unit_state.active_state.empty();
    // The twelve cells follow the order of the header row. Size and time depend on the installed
    // flag, so a missing binary shows "-" while an installed empty file shows 0.
    rows.push_back({status.name,
                    status.installed ? "yes" : "no",
                    status.installed ? std::to_string(status.size_bytes) : std::string(NONE),
                    status.installed ? utc_time(status.modified_unix) : std::string(NONE),
                    or_none(status.sha256),
                    or_none(status.unit),
                    unit_known ? status.unit_state.active_state + "/" + or_none(status.unit_state.sub_state)
                               : std::string(NONE),
                    status.unit_state.main_pid != 0 ? std::to_string(status.unit_state.main_pid) : std::string(NONE),
                    utc_time(status.signature_timestamp),
                    or_none(status.last_result),
                    utc_time(status.last_finished_unix),
                    one_line(status.last_message)});
    if (with_fetched) rows.back().insert(rows.back().end() - 1, fetched_text(status.last_fetched));
    if (with_release) {
      // A twelve-character prefix keeps the column narrow. An empty digest gives an empty prefix,
      // which or_none turns into "-".
      rows.back().insert(rows.back().end() - 1, {or_none(status.release_sha256.substr(0, 12)),
                                                 or_none(status.release_outcome)});
    }
  }
  // The header decides the number of columns: 12, or 15 with both flags. No row may have more
  // cells than the header, because the loop below indexes widths by cell position. Widths count
  // bytes, not displayed characters.
  std::vector<std::size_t> widths(rows.front().size());
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      line += row[i];
      // Two spaces separate the columns after the widest cell. For example, "yes" under the
      // nine-letter INSTALLED gets 9 - 3 + 2 = 8 spaces.
      line.append(widths[i] - row[i].size() + 2, ' ');
    }
    // The message is added without padding. When it is empty, the line would end in the previous
    // column's padding, so trailing spaces are removed.
    line += row.back();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

namespace {

// Shared by status_json and run_status, so both give the same fields for a binary. Unlike the
// table it keeps raw values: unknown texts stay empty and unknown numbers stay 0, with no "-" for
// a consumer to handle.
nlohmann::json status_object(const std::vector<engine::BinaryStatus>& binaries, bool with_fetched,
                             bool with_release) {
  nlohmann::json list = nlohmann::json::array();
  for (const engine::BinaryStatus& status : binaries) {
    list.push_back({
        {"name", status.name},
        {"installed", status.installed},
        {"size_bytes", status.size_bytes},
        {"sha256", status.sha256},
        {"modified_unix", status.modified_unix},
        {"unit", status.unit},
        {"unit_active_state", status.unit_state.active_state},
        {"unit_sub_state", status.unit_state.sub_state},
        {"unit_main_pid", status.unit_state.main_pid},
        {"signature_timestamp", status.signature_timestamp},
        {"last_result", status.last_result},
        {"last_message", status.last_message},
        {"last_finished_unix", status.last_finished_unix},
    });
    if (with_fetched) {
      // Both keys are present whenever the flag is on, with "" and 0 when nothing was fetched, so
      // their absence means that the feature is off.
      list.back()["last_fetched"] = status.last_fetched ? status.last_fetched->kind() : "";
      list.back()["last_fetched_bytes"] = status.last_fetched ? status.last_fetched->bytes : 0;
    }
    if (with_release) {
      list.back()["release_sha256"] = status.release_sha256;
      list.back()["release_outcome"] = status.release_outcome;
    }
  }
  return nlohmann::json{{"binaries", std::move(list)}};
}

std::string compact(const nlohmann::json& object) {
  // The indent of -1 puts the whole object on one line. The replace handler turns invalid UTF-8,
  // which a message could hold, into the replacement character; the default handler would throw
  // instead.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string status_json(const std::vector<engine::BinaryStatus>& binaries, bool with_fetched, bool with_release) {
  return compact(status_object(binaries, with_fetched, with_release));
}

namespace {

// The line after the table about the release index the last check saw.
std::string release_line(const std::optional<engine::ReleaseCheck>& check) {
  if (!check) return "Release index: not checked yet\n";
  return "Release index: sequence " + std::to_string(check->sequence) + ", expires " + utc_time(check->expires_unix) +
         ", last checked " + utc_time(check->checked_unix) + "\n";
}

}  // namespace

int run_status(const Settings& settings, std::ostream& out, const engine::UnitQuery& unit_query) {
  files::FileDigestCache digests;
  const auto binaries = engine::collect_status(settings.update.bin_dir, settings.update.state_dir, digests, unit_query);
  // Unusable records do not stop the status. The result is kept and its error is reported beside
  // the binaries, as a key in the JSON or as the last line after the table.
  const auto records = engine::records_usable(settings.update);
  const bool with_fetched = settings.update.firmware_delta;
  const bool with_release = settings.update.firmware_release;
  // The stored check is read only with the release index on. An empty result leaves "release" out
  // of the JSON, while the table is followed by "not checked yet".
  const std::optional<engine::ReleaseCheck> check =
      with_release ? engine::read_release_check(engine::StateStore(settings.update.state_dir)) : std::nullopt;
  if (settings.progress_json_lines) {
    // The extra keys have to go in before the dump, so that a reader of JSON lines gets one
    // complete object on one line.
    nlohmann::json object = status_object(binaries, with_fetched, with_release);
    if (!records) object["records_off"] = records.error().one_line();
    if (check) {
      object["release"] = {{"sequence", check->sequence},
                           {"expires_unix", check->expires_unix},
                           {"checked_unix", check->checked_unix}};
    }
    out << compact(object) << '\n' << std::flush;
  } else {
    out << status_table(binaries, with_fetched, with_release) << std::flush;
    if (with_release) out << release_line(check) << std::flush;
    if (!records) out << "Records are off for this user: " << one_line(records.error().one_line()) << '\n' << std::flush;
  }
  out.clear();
  return 0;
}

}  // namespace orvex::cli
