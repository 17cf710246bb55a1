#include "engine/swap/systemctl.hpp"

#include "common/unicode.hpp"
#include "catalogue/catalogue.hpp"

namespace orvex::engine {

namespace {

// Each command may take this long before `timeout` ends it with exit 124.
constexpr std::string_view BOUND_SECONDS = "180";
constexpr int TIMED_OUT = 124;
// Asking systemd for a unit's state needs no job: a short bound is enough.
constexpr std::string_view QUERY_BOUND_SECONDS = "10";

// Where the package installs the rule that lets the service's user stop and
// start the catalogue's units through polkit.
constexpr std::string_view POLKIT_RULE = "/usr/share/polkit-1/rules.d/orvex-edge-updater.rules";

// What a refusal says on standard error. Through sudo: sudo's own words, or
// systemctl's when sudo let it run without root. Through polkit: systemd's
// words when the rule does not allow the command ("Interactive
// authentication required.") and when no polkitd answers ("Access denied").
bool refused(UnitControl control, const std::string& err) {
  if (control == UnitControl::sudo) {
    return err.find("password is required") != std::string::npos ||
           err.find("interactive authentication") != std::string::npos;
  }
  for (const std::string_view words : {"interactive authentication", "Interactive authentication", "Access denied"}) {
    if (err.find(words) != std::string::npos) return true;
  }
  return false;
}

std::string refusal_hint(UnitControl control) {
  if (control == UnitControl::sudo) {
    return " needs non-interactive sudo for user `pi`. Install deploy/systemd/orvex-edge-updater.sudoers as "
           "/etc/sudoers.d/orvex-edge-updater (see deploy-to-pi). stderr: ";
  }
  return " needs the polkit rule for user `pi`. Install polkitd (apt-get install polkitd), so that the package's " +
         std::string(POLKIT_RULE) + " takes effect. stderr: ";
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(trim_unicode_white_space(decode_utf8_lossy(bytes)));
}

}  // namespace

std::optional<std::string_view> systemd_unit_for(std::string_view binary) {
  const catalogue::CatalogueEntry* entry = catalogue::find_catalogue_entry(binary);
  if (entry == nullptr || entry->unit.empty()) return std::nullopt;
  return entry->unit;
}

std::string_view unit_control_name(UnitControl control) {
  return control == UnitControl::polkit ? "polkit" : "sudo -n";
}

std::vector<std::string> unit_command_line(UnitControl control, std::string_view verb, std::string_view unit) {
  std::vector<std::string> argv{"timeout", std::string(BOUND_SECONDS)};
  if (control == UnitControl::polkit) {
    // No agent may be asked for a password: the rule allows the command or
    // systemd refuses it at once.
    argv.insert(argv.end(), {"systemctl", "--no-ask-password"});
  } else {
    argv.insert(argv.end(), {"sudo", "-n", "systemctl"});
  }
  argv.insert(argv.end(), {std::string(verb), std::string(unit)});
  return argv;
}

Expected<CommandOutput> systemctl_with_timeout(std::string_view verb, std::string_view unit, UnitControl control) {
  const std::vector<std::string> argv = unit_command_line(control, verb, unit);
  auto output = platform::run_command(argv);
  if (!output) {
    // "timeout 180s sudo -n systemctl stop <unit>": the bound with its unit.
    std::string command = "timeout " + std::string(BOUND_SECONDS) + "s";
    for (std::size_t i = 2; i < argv.size(); ++i) command += " " + argv[i];
    return std::move(output).error().with_context(command);
  }
  return output;
}

Expected<bool> unit_is_active(std::string_view unit) {
  auto output = platform::run_command({"timeout", std::string(QUERY_BOUND_SECONDS), "systemctl", "is-active",
                                       std::string(unit)});
  if (!output) return std::move(output).error().with_context("systemctl is-active " + std::string(unit));
  if (output->exit_code == TIMED_OUT) return Error("systemctl is-active " + std::string(unit) + " timed out");
  // Exit 0 is "active"; any other status names another state.
  return output->succeeded();
}

std::string explain_systemctl_failure(std::string_view verb, std::string_view unit,
                                      const CommandOutput& output, UnitControl control) {
  const std::string command = "systemctl " + std::string(verb) + " " + std::string(unit);
  if (output.exit_code == TIMED_OUT) {
    return command + " timed out after bounded wait (exit 124). Check: systemctl status " + std::string(unit) +
           "; journalctl -u " + std::string(unit) + " -b -n 80";
  }
  const std::string err = decode_utf8_lossy(output.stderr_bytes);
  if (refused(control, err)) return command + refusal_hint(control) + std::string(trim_unicode_white_space(err));
  const std::string code =
      output.exit_code ? "Some(" + std::to_string(*output.exit_code) + ")" : std::string("None");
  return command + " failed: " + code + " stdout=" + trimmed_text(output.stdout_bytes) +
         " stderr=" + std::string(trim_unicode_white_space(err));
}

}  // namespace orvex::engine
