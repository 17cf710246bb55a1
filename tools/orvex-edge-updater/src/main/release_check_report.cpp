/*
 * Asks the engine for a preview of the release and prints it as a report, either as text or as
 * JSON lines. run_release_check() resolves the targets, gets the preview, writes one of the two
 * formats to out, then refreshes the metrics. Both formats take their sentence per target from
 * target_line(), so the wording cannot differ between them. Notices, warnings and errors go to
 * err.
 */
#include "main/release_check_report.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.hpp"
#include "engine/records/update_records.hpp"
#include "engine/utc_text.hpp"

namespace orvex::cli {

namespace {

constexpr int INDEX_REFUSED = 1;
constexpr int TARGETS_REJECTED = 2;

// Builds the sentence without a newline, as it also becomes the "message" of a JSON line. The
// outcomes that fetch nothing return from inside the switch; only fetch breaks out to the last
// statement, the one that uses the patch flag and the byte count.
std::string target_line(const engine::PreviewedTarget& target, const std::string& why_no_machine_id) {
  const std::string build(engine::build_prefix(target.sha256));
  const std::string percent = engine::percent_text(target.rollout_hundredths);
  std::string line = target.binary + ": ";
  switch (target.outcome) {
    case engine::ReleaseOutcome::not_published:
      return line + "not published in the release index; nothing to fetch";
    case engine::ReleaseOutcome::unchanged:
      return line + "already build " + build + "; nothing to fetch or restart";
    case engine::ReleaseOutcome::held_back:
      line += "held back: build " + build + " is rolled out to " + percent + " % of devices";
      // Without a machine id the reader also needs the reason, which is kept once for the whole
      // preview and passed in.
      if (target.no_machine_id) line += "; no machine id (" + why_no_machine_id + ")";
      return line + "; nothing to fetch";
    case engine::ReleaseOutcome::fetch:
      break;
  }
  return line + "would fetch " + (target.patch ? "the patch from the installed build" : "the full build") +
         " to build " + build + " (" + std::to_string(target.bytes) + " bytes)";
}

std::string json_line(const nlohmann::json& value) {
  // An indent of -1 keeps the object on one line, as JSON lines need. Invalid UTF-8 in a string is
  // replaced; the library's default handler would throw instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string release_check_text(const engine::ReleasePreview& preview) {
  std::string text;
  for (const engine::PreviewedTarget& target : preview.targets) {
    text += target_line(target, preview.why_no_machine_id) + "\n";
  }
  return text + "Release index sequence " + std::to_string(preview.sequence) + ", expires " +
         engine::utc_text(static_cast<std::time_t>(preview.expires_at)) + ": a plan would fetch " +
         std::to_string(preview.total_bytes()) + " bytes in all\n";
}

std::string release_check_json_lines(const engine::ReleasePreview& preview) {
  std::string text;
  for (const engine::PreviewedTarget& target : preview.targets) {
    nlohmann::json line{{"ty", "check"},
                        {"binary", target.binary},
                        {"outcome", engine::outcome_name(target.outcome)},
                        {"sha256", target.sha256},
                        {"bytes", target.bytes},
                        {"message", target_line(target, preview.why_no_machine_id)}};
    // The keys "fetch" and "rollout_percent" exist only for their own outcome, so a reader must
    // not expect them on each line.
    if (target.outcome == engine::ReleaseOutcome::fetch) line["fetch"] = target.patch ? "patch" : "full";
    if (target.outcome == engine::ReleaseOutcome::held_back) {
      line["rollout_percent"] = engine::percent_text(target.rollout_hundredths);
    }
    text += json_line(line);
  }
  return text + json_line({{"ty", "check_total"},
                           {"sequence", preview.sequence},
                           {"expires_unix", preview.expires_at},
                           {"bytes", preview.total_bytes()}});
}

int run_release_check(const UpdaterArgs& args, const Settings& settings, std::ostream& out, std::ostream& err) {
  // Naming no target means all of them here, whereas run_one_shot() passes the flags on as given.
  // Since a check changes no binary, the wide default costs nothing.
  const bool everything = args.all || args.binary.empty();
  const auto targets = catalogue::ordered_target_binaries(everything, args.binary);
  if (!targets) {
    err << targets.error().one_line() << '\n' << std::flush;
    return TARGETS_REJECTED;
  }
  // Retries of a busy server are told on err: out carries the report only.
  const engine::ProgressSink notices = [&err](std::string_view line, engine::ProgressEvent) {
    err << "orvex-edge-updater: " << line << '\n' << std::flush;
  };
  // The settings are passed as loaded; an explicit base URL travels beside them as its own
  // argument.
  auto preview = engine::preview_release(*targets, args.base_url, settings.update, notices);
  if (!preview) {
    err << preview.error().one_line() << '\n' << std::flush;
    return INDEX_REFUSED;
  }
  out << (settings.progress_json_lines ? release_check_json_lines(*preview) : release_check_text(*preview))
      << std::flush;
  // Done after the report is flushed, and a failure is only a warning: the check has already given
  // its answer, so the status stays 0.
  if (auto warning = engine::refresh_metrics(settings.update)) {
    err << "orvex-edge-updater: warning: " << *warning << '\n' << std::flush;
  }
  return 0;
}

}  // namespace orvex::cli
