/*
 * Lets a swap of a unit's binary be undone, or finished after the process died halfway. Two things
 * on disk carry the state: the swap record in the state directory and the `.previous` file beside
 * the installed binary. During a swap the record is written first, the installed build is kept
 * before the new one is renamed over it, and the record is cleared once the outcome is known. At
 * start-up the recovery looks for records left behind, lets the unit's state decide which build
 * stays, and clears each record last.
 */
#include "engine/swap/health_window.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/records/audit.hpp"
#include "catalogue/catalogue.hpp"
#include "engine/records/recorded_update.hpp"
#include "engine/records/signature_floor.hpp"
#include "engine/swap/systemctl.hpp"
#include "engine/unit_health.hpp"
#include "engine/records/update_records.hpp"
#include "files/durable_file.hpp"

namespace orvex::engine {

namespace {

using files::display_path;

// Writing, clearing and recovery all take the name from here, so they agree on the file.
std::string intent_name(std::string_view binary) { return std::string(binary) + ".intent.json"; }

// Folds two failures into one error: a command that could not be run, and one that ran but did not
// succeed.
Expected<void> run_unit_command(std::string_view verb, std::string_view unit, UnitControl control) {
  auto ran = systemctl_with_timeout(verb, unit, control);
  if (!ran) return std::move(ran).error();
  if (!ran->succeeded()) return Error(explain_systemctl_failure(verb, unit, *ran, control));
  return {};
}

// Used by both the writer and the reader of the record; if they differed, a signed build would be
// recovered as an unsigned one.
constexpr std::string_view SIGNED_FIELD = "signed";

// The new build's signature time in a swap record: nothing when it has none
// (an unsigned build) or the record is not what this program writes.
std::optional<std::uint64_t> recorded_signature_time(const std::string& text) {
  // With exceptions switched off, malformed text comes back as a discarded value instead of
  // throwing.
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto field = record.find(SIGNED_FIELD);
  // Only a non-negative integer is stored as unsigned by the parser: 1700000000 passes, while -5,
  // 1.5 and "17" give nothing.
  if (field == record.end() || !field->is_number_unsigned()) return std::nullopt;
  const auto seconds = field->get<std::uint64_t>();
  // Keeps the value within the signed 64-bit range.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return seconds;
}

// A kept build's signature time becomes the floor, never lowering it; what
// was done, for the recovery's line.
std::string keep_signature_time(const StateStore& store, std::string_view binary, std::uint64_t signed_time) {
  // A failure here or below becomes text and not an error, because the new build stays anyway and
  // the recovery goes on.
  auto installed = read_signature_time(store, binary);
  if (!installed) return "; its signature time was not recorded: " + installed.error().one_line();
  // With a recorded time of 200, a build signed at 150 or 200 changes nothing and adds no text;
  // one signed at 250 is written.
  if (*installed && **installed >= signed_time) return {};
  if (auto written = write_signature_time(store, binary, signed_time); !written) {
    return "; its signature time was not recorded: " + written.error().one_line();
  }
  return "; its signature time was recorded";
}

}  // namespace

std::filesystem::path previous_build_path(const std::filesystem::path& bin_dir, std::string_view binary) {
  return bin_dir / (std::string(binary) + ".previous");
}

Expected<bool> keep_previous_build(const std::filesystem::path& bin_dir, std::string_view binary,
                                   const platform::PreparedSwap* swap) {
  const std::filesystem::path installed = bin_dir / std::string(binary);
  const std::filesystem::path previous = previous_build_path(bin_dir, binary);
  std::error_code error;
  // Links are not followed, so a symlink at the installed name counts as no build to keep, as a
  // missing file does.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(installed, error))) return false;
  // A fresh link under a temporary name, then renamed over the old one: the
  // previous build is never missing while an older one is replaced.
  const std::filesystem::path fresh = bin_dir / (std::string(binary) + ".previous.new");
  // link() fails when its new name exists, and a run that died between the link and the rename
  // leaves this one behind.
  std::filesystem::remove(fresh, error);
  // Both names now lead to the same file, without a copy. The swap later renames the new build
  // over the installed name, which changes only that directory entry, so the old bytes stay
  // reachable through this link.
  if (::link(installed.c_str(), fresh.c_str()) != 0) {
    return errno_error(errno).with_context("keep the previous build as " + display_path(previous));
  }
  if (auto renamed = files::rename_file(fresh, previous); !renamed) {
    std::filesystem::remove(fresh, error);
    return std::move(renamed).error().with_context("keep the previous build as " + display_path(previous));
  }
  // Through the swap's own descriptor when there is one: it needs no new one.
  if (auto synced = swap != nullptr ? swap->sync_directory() : files::sync_directory(bin_dir); !synced) {
    return std::move(synced).error().with_context("sync bin dir " + display_path(bin_dir));
  }
  return true;
}

Expected<void> record_swap_intent(const StateStore& store, std::string_view binary,
                                  std::optional<std::uint64_t> signed_time) {
  // The double braces matter: a list of pairs that start with a string becomes an object. A build
  // signed at 1700000000 gives {"binary":"...","signed":1700000000}, an unsigned one has no
  // "signed" field.
  nlohmann::json record = {{"binary", std::string(binary)}};
  if (signed_time) record[std::string(SIGNED_FIELD)] = *signed_time;
  return store.write(intent_name(binary), record.dump() + "\n");
}

Expected<void> clear_swap_intent(const StateStore& store, std::string_view binary) {
  return store.remove(intent_name(binary));
}

Expected<void> restore_previous_build(const std::filesystem::path& bin_dir, std::string_view binary,
                                      std::string_view unit, UnitControl control) {
  // When the stop fails, neither file has been touched yet.
  if (auto stopped = run_unit_command("stop", unit, control); !stopped) return stopped;
  const std::filesystem::path previous = previous_build_path(bin_dir, binary);
  const std::filesystem::path installed = bin_dir / std::string(binary);
  // This moves the previous build, it does not copy it: afterwards there is no `.previous` file,
  // and a second call would fail at this step.
  if (auto renamed = files::rename_file(previous, installed); !renamed) {
    return std::move(renamed).error().with_context("rename " + display_path(previous) + " -> " +
                                                  display_path(installed));
  }
  if (auto synced = files::sync_directory(bin_dir); !synced) {
    return std::move(synced).error().with_context("sync bin dir " + display_path(bin_dir));
  }
  return run_unit_command("start", unit, control);
}

std::vector<std::string> recover_interrupted_swaps(const UpdateSettings& settings) {
  std::vector<std::string> lines;
  std::error_code error;
  if (!std::filesystem::is_directory(settings.state_dir, error)) return lines;
  const StateStore store(settings.state_dir);
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    // A health window exists only for a binary with a unit, so there is no swap record to look
    // for.
    if (entry.unit.empty()) continue;
    const std::string binary(entry.binary);
    auto record = store.read(intent_name(binary));
    // A record that cannot be read is reported and left in place, and the other binaries are still
    // handled.
    if (!record) {
      lines.push_back(record.error().one_line());
      continue;
    }
    if (!*record) continue;
    const std::string prefix = "'" + binary + "': an update was interrupted during its swap; ";
    auto state = read_unit_state(entry.unit);
    // How the interrupted update ended, for the binary's last update.
    std::string result = "failed";
    // Both states must match. A unit that is "activating", or whose state could not be read,
    // counts as not running and goes on to the branches below.
    if (state && state->active_state == "active" && state->sub_state == "running") {
      std::string line = prefix + "its unit runs (" + describe(*state) + "), so the new build stays";
      if (const std::optional<std::uint64_t> signed_time = recorded_signature_time(**record)) {
        line += keep_signature_time(store, binary, *signed_time);
      }
      lines.push_back(std::move(line));
      result = "succeeded";
    } else if (std::filesystem::exists(previous_build_path(settings.bin_dir, binary), error)) {
      auto restored = restore_previous_build(settings.bin_dir, binary, entry.unit, settings.unit_control);
      lines.push_back(prefix + (restored ? "the previous build was put back and started"
                                         : "putting the previous build back failed: " + restored.error().one_line()));
      // Takes the line pushed just above, so it has to follow that push.
      audit_rollback(binary, entry.unit, lines.back());
      if (restored) result = "rolled back";
    } else {
      // Whatever build is installed gets started. The result stays "failed" even when that works,
      // since the new build was not found running and none was put back.
      auto started = run_unit_command("start", entry.unit, settings.unit_control);
      lines.push_back(prefix + (started ? "there is no previous build; the unit was started"
                                        : "there is no previous build; starting the unit failed: " +
                                              started.error().one_line()));
    }
    // The last line here is still this binary's outcome. The call is evaluated once, before the
    // loop adds its warnings, so they do not end up in the recorded message.
    for (std::string& warning : keep_update_records(settings, binary, {result, lines.back(), now_unix(), std::nullopt}, 0)) {
      lines.push_back(std::move(warning));
    }
    // Cleared after everything else: if the process dies during the recovery, the next start finds
    // the record and tries again.
    if (auto cleared = clear_swap_intent(store, binary); !cleared) lines.push_back(cleared.error().one_line());
  }
  return lines;
}

}  // namespace orvex::engine
