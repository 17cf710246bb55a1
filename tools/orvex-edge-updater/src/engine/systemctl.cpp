/*
 * Runs systemctl as a child process under `timeout`, so a command that hangs is ended and the
 * caller gets an answer. A command that could not be run comes back as an error, while one that
 * ran comes back with its status, whatever that is. The caller therefore checks the status itself
 * and hands a failed output to the explaining function for the operator's text.
 */
#include "engine/systemctl.hpp"

#include "common/unicode.hpp"
#include "engine/catalogue.hpp"

namespace orvex::engine {

namespace {

// Each command may take this long before `timeout` ends it with exit 124.
constexpr std::string_view BOUND_SECONDS = "180";
constexpr int TIMED_OUT = 124;
// Asking systemd for a unit's state needs no job: a short bound is enough.
constexpr std::string_view QUERY_BOUND_SECONDS = "10";

// The owned string is built inside one expression, while the decoded temporary still exists.
std::string trimmed_text(const std::string& bytes) {
  return std::string(trim_unicode_white_space(decode_utf8_lossy(bytes)));
}

}  // namespace

std::optional<std::string_view> systemd_unit_for(std::string_view binary) {
  const CatalogueEntry* entry = find_catalogue_entry(binary);
  // An unknown name and an entry without a unit give the same answer; `run_update` then swaps the
  // file with no stop or start.
  if (entry == nullptr || entry->unit.empty()) return std::nullopt;
  return entry->unit;
}

Expected<CommandOutput> systemctl_with_timeout(std::string_view verb, std::string_view unit) {
  // With `-n` sudo fails at once instead of waiting at a password prompt nobody would answer.
  auto output = platform::run_command({"timeout", std::string(BOUND_SECONDS), "sudo", "-n", "systemctl",
                             std::string(verb), std::string(unit)});
  if (!output) {
    return std::move(output).error().with_context("timeout " + std::string(BOUND_SECONDS) +
                                                  "s sudo -n systemctl " + std::string(verb) + " " +
                                                  std::string(unit));
  }
  return output;
}

Expected<bool> unit_is_active(std::string_view unit) {
  auto output = platform::run_command({"timeout", std::string(QUERY_BOUND_SECONDS), "systemctl", "is-active",
                                       std::string(unit)});
  if (!output) return std::move(output).error().with_context("systemctl is-active " + std::string(unit));
  // Must come before the status test below, or an unanswered question would read as "not active".
  if (output->exit_code == TIMED_OUT) return Error("systemctl is-active " + std::string(unit) + " timed out");
  // Exit 0 is "active"; any other status names another state.
  return output->succeeded();
}

std::string explain_systemctl_failure(std::string_view verb, std::string_view unit,
                                      const CommandOutput& output) {
  const std::string command = "systemctl " + std::string(verb) + " " + std::string(unit);
  // The timeout is tested first, as its status is certain while the next case only searches the
  // error text.
  if (output.exit_code == TIMED_OUT) {
    return command + " timed out after bounded wait (exit 124). Check: systemctl status " + std::string(unit) +
           "; journalctl -u " + std::string(unit) + " -b -n 80";
  }
  const std::string err = decode_utf8_lossy(output.stderr_bytes);
  if (err.find("password is required") != std::string::npos ||
      err.find("interactive authentication") != std::string::npos) {
    return command +
           " needs non-interactive sudo for user `pi`. Install deploy/systemd/orvex-edge-updater.sudoers as "
           "/etc/sudoers.d/orvex-edge-updater (see deploy-to-pi). stderr: " +
           std::string(trim_unicode_white_space(err));
  }
  // A command that left no exit code prints as None; status 5 prints as Some(5).
  const std::string code =
      output.exit_code ? "Some(" + std::to_string(*output.exit_code) + ")" : std::string("None");
  return command + " failed: " + code + " stdout=" + trimmed_text(output.stdout_bytes) +
         " stderr=" + std::string(trim_unicode_white_space(err));
}

}  // namespace orvex::engine
