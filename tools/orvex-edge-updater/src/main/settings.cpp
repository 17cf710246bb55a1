/*
 * Turns environment variables into the Settings of a run, driven by one table that pairs each
 * variable with its help text, the kind of run that reads it and the function that parses it. The
 * loaders walk the table, skip the rows of other modes and hand each remaining value, or nothing
 * when unset, to its parser, which writes into a shared Settings. The first parser to fail ends
 * the load with its error. A parser that writes nothing leaves the field as Settings initialises
 * it.
 */
#include "main/settings.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "common/byte_count.hpp"
#include "common/unicode.hpp"
#include "engine/base_url.hpp"

namespace orvex::cli {

namespace {

constexpr std::string_view DEFAULT_GRPC_ADDR = "0.0.0.0:50054";

// Text settings take a value only when it is valid UTF-8; anything else
// counts as unset.
std::optional<std::string> as_text(const std::optional<std::string>& value) {
  // Nothing is reported for a value dropped here; the caller goes on with its default. An empty
  // string is valid text and passes.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

Expected<void> parse_progress_jsonl(const std::optional<std::string>& value, Settings& into) {
  // Exactly "1"; anything else, or nothing, means text lines.
  into.progress_json_lines = value == "1";
  return {};
}

Expected<void> parse_grpc_addr(const std::optional<std::string>& value, Settings& into) {
  // Only an unset or non-UTF-8 value takes the default; other text that is not an address stops
  // the load, so that a server does not listen somewhere unexpected.
  const std::string text = as_text(value).value_or(std::string(DEFAULT_GRPC_ADDR));
  const auto address = http2::parse_socket_address(text);
  if (!address) {
    return Error("invalid socket address syntax")
        .with_context("ORVEX_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)");
  }
  into.server.address = *address;
  return {};
}

Expected<void> parse_base_url(const std::optional<std::string>& value, Settings& into) {
  // Checked when an update uses it: an explicit base URL makes it unused.
  into.update.base_url = as_text(value).value_or("");
  return {};
}

Expected<void> parse_bin_dir(const std::optional<std::string>& value, Settings& into) {
  // When unset, the field keeps its initial value. The directory shown in the table is display
  // text that this function does not apply, so the two must be changed together.
  if (auto text = as_text(value)) into.update.bin_dir = std::move(*text);
  return {};
}

Expected<void> parse_keys_file(const std::optional<std::string>& value, Settings& into) {
  // Any bytes: a path need not be UTF-8, and a bad one must fail the update.
  into.update.firmware_keys_path = value.value_or("");
  return {};
}

// The error of a value that does not parse: the variable, what it expects,
// and (shortened, as text) what it holds.
Error bad_value(std::string_view name, std::string_view expects, const std::string& value) {
  // Counted in bytes: of a 50-byte value the first 40 are shown, followed by "...". The cut can
  // split a character, and the value may not be UTF-8 at all, hence the lossy decoding.
  constexpr size_t SHOWN = 40;
  std::string shown = decode_utf8_lossy(value.substr(0, SHOWN));
  if (value.size() > SHOWN) shown += "...";
  return Error("got '" + shown + "'").with_context(std::string(name) + " must be " + std::string(expects));
}

// A numeric setting's text: nothing when unset or empty.
std::optional<std::string> numeric_text(const std::optional<std::string>& value) {
  // Empty counts as unset, so a line such as NAME= in a service's environment file keeps the
  // default instead of failing the parse.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

constexpr std::string_view MAX_SIZE_NAME = "ORVEX_FIRMWARE_MAX_SIZE";
constexpr std::string_view RETRIES_NAME = "ORVEX_FIRMWARE_DOWNLOAD_RETRIES";
constexpr std::string_view MAX_RATE_NAME = "ORVEX_FIRMWARE_MAX_RATE";
constexpr unsigned MAX_RETRIES = 100;

Expected<void> parse_max_size(const std::optional<std::string>& value, Settings& into) {
  const auto text = numeric_text(value);
  if (!text) return {};
  // The second argument lists the unit letters allowed: "512M" may pass here but not in
  // parse_retries(), which allows none. Zero is refused, since such a limit would leave no room
  // for an object.
  const auto bytes = parse_byte_count(*text, "KMG");
  if (!bytes || *bytes == 0) {
    return bad_value(MAX_SIZE_NAME, "a size in bytes above 0, optionally with K, M or G (e.g. 512M)", *text);
  }
  into.update.download.max_object_bytes = *bytes;
  return {};
}

Expected<void> parse_retries(const std::optional<std::string>& value, Settings& into) {
  const auto text = numeric_text(value);
  if (!text) return {};
  const auto count = parse_byte_count(*text, "");
  // The range is checked on the wide value, before the cast to unsigned could cut it: 100 passes,
  // 101 is an error. Zero is valid and means no resuming.
  if (!count || *count > MAX_RETRIES) {
    return bad_value(RETRIES_NAME, "a whole number of retries from 0 to " + std::to_string(MAX_RETRIES), *text);
  }
  into.update.download.retries = static_cast<unsigned>(*count);
  return {};
}

Expected<void> parse_max_rate(const std::optional<std::string>& value, Settings& into) {
  const auto text = numeric_text(value);
  if (!text) return {};
  const auto rate = parse_byte_count(*text, "KM");
  // Unlike the size limit, 0 is accepted here: it stands for no limit.
  if (!rate) {
    return bad_value(MAX_RATE_NAME, "bytes per second, optionally with K or M (e.g. 512K; 0: no limit)", *text);
  }
  into.update.download.max_rate = *rate;
  return {};
}

// Besides the path, this records that the user chose it. run_one_shot() reads that flag: a held
// run that could not be counted is warned about only when the directory was named.
Expected<void> parse_state_dir(const std::optional<std::string>& value, Settings& into) {
  if (value && !value->empty()) {
    into.update.state_dir = *value;
    into.update.state_dir_named = true;
  }
  return {};
}

Expected<void> parse_metrics_dir(const std::optional<std::string>& value, Settings& into) {
  // An empty path turns metrics off; report_held_run() returns early on it, before it counts
  // anything.
  into.update.metrics_dir = value.value_or("");
  return {};
}

// Long enough for any service's start-up, short enough that an update ends.
constexpr unsigned MAX_HEALTH_SECONDS = 3600;

Expected<void> parse_health_seconds(const std::optional<std::string>& value, Settings& into) {
  into.update.health_seconds = 0;
  const auto text = numeric_text(value);
  if (!text) return {};
  const auto seconds = parse_byte_count(*text, "");
  // An hour exactly, 3600, is still accepted; 3601 is refused rather than lowered to the limit.
  if (!seconds || *seconds > MAX_HEALTH_SECONDS) {
    return bad_value("ORVEX_EDGE_UPDATER_HEALTH_SECONDS",
                     "a whole number of seconds from 0 to " + std::to_string(MAX_HEALTH_SECONDS), *text);
  }
  into.update.health_seconds = static_cast<unsigned>(*seconds);
  return {};
}

constexpr std::string_view UNIT_CONTROL_NAME = "ORVEX_EDGE_UPDATER_UNIT_CONTROL";

// "sudo" or "polkit", exactly; unset or empty: sudo.
Expected<void> parse_unit_control(const std::optional<std::string>& value, Settings& into) {
  // The default is written before the value is looked at, so the unset case does not depend on how
  // UpdateSettings initialises the field. The comparison is exact: "Polkit" is an error, not a
  // fallback to sudo.
  into.update.unit_control = engine::UnitControl::sudo;
  if (!value || value->empty() || *value == "sudo") return {};
  if (*value == "polkit") {
    into.update.unit_control = engine::UnitControl::polkit;
    return {};
  }
  return bad_value(UNIT_CONTROL_NAME, "sudo or polkit", *value);
}

constexpr std::string_view UNIT_STATES_NAME = "ORVEX_EDGE_UPDATER_UNIT_STATES";

// "bus" or "systemctl", exactly; unset or empty: bus.
Expected<void> parse_unit_states(const std::optional<std::string>& value, Settings& into) {
  // This lands in Settings itself, not in its update part, so load_update_settings() checks the
  // value but does not return it.
  into.unit_states_from_bus = true;
  if (!value || value->empty() || *value == "bus") return {};
  if (*value == "systemctl") {
    into.unit_states_from_bus = false;
    return {};
  }
  return bad_value(UNIT_STATES_NAME, "bus or systemctl", *value);
}

// A whole number from 1 to `max`, or one clear error naming the variable.
Expected<std::size_t> parse_count(std::string_view name, const std::string& text, std::size_t max) {
  // No unit letters are allowed, so "1K" is refused. Zero is refused as well: a server with no
  // connections or no plans could do no work. The caller deals with an empty value first, as here
  // it would be an error.
  const auto count = parse_byte_count(text, "");
  if (!count || *count < 1 || *count > max) {
    return bad_value(name, "a whole number from 1 to " + std::to_string(max), text);
  }
  return static_cast<std::size_t>(*count);
}

Expected<void> parse_max_connections(const std::optional<std::string>& value, Settings& into) {
  if (!value || value->empty()) return {};
  // The upper bound belongs to this setting alone: 100000 connections here, 1000 plans in
  // parse_max_updates(). Unset keeps the limit that the server code defines, which the table
  // prints from the same source.
  auto count = parse_count("ORVEX_EDGE_UPDATER_MAX_CONNECTIONS", *value, 100000);
  if (!count) return std::move(count).error();
  into.server.limits.max_connections = *count;
  return {};
}

Expected<void> parse_max_updates(const std::optional<std::string>& value, Settings& into) {
  if (!value || value->empty()) return {};
  auto count = parse_count("ORVEX_EDGE_UPDATER_MAX_UPDATES", *value, 1000);
  if (!count) return std::move(count).error();
  into.server.max_updates = *count;
  return {};
}

// Named constants because parse_on_off() takes the name as a reference template argument, which
// must refer to an object with static storage; a literal at the call would not compile.
constexpr std::string_view FIRMWARE_DELTA_NAME = "ORVEX_FIRMWARE_DELTA";
constexpr std::string_view FIRMWARE_RELEASE_NAME = "ORVEX_FIRMWARE_RELEASE";

// "on" or "off", exactly; unset or empty: off.
template <const std::string_view& name, bool engine::UpdateSettings::*field>
Expected<void> parse_on_off(const std::optional<std::string>& value, Settings& into) {
  // The template arguments fix the variable's name and the field, so each switch gets a plain
  // function of the same signature as the other parsers and fits in the table.
  into.update.*field = false;
  if (!value || value->empty() || *value == "off") return {};
  if (*value == "on") {
    into.update.*field = true;
    return {};
  }
  return bad_value(name, "on or off", *value);
}

Expected<void> parse_machine_id_file(const std::optional<std::string>& value, Settings& into) {
  // An empty value keeps the initial path, so this setting cannot be used to turn the machine id
  // off.
  if (value && !value->empty()) into.update.machine_id_path = *value;
  return {};
}

Expected<void> parse_hold_file(const std::optional<std::string>& value, Settings& into) {
  // Empty means no hold: run_one_shot() then skips the lock check altogether.
  into.update.hold_file = value.value_or("");
  return {};
}

// One parser for the four access files, told apart by the member pointer. Only the path is stored:
// whether the file exists, or a certificate has its key, is not checked here.
template <std::string server::AccessFiles::*field>
Expected<void> parse_access_file(const std::optional<std::string>& value, Settings& into) {
  into.server.access.*field = value.value_or("");
  return {};
}

// A row holds the name, the default as shown to people, the description, the runs that read it and
// the parser. Row order is parse order, so of two bad values the one higher up is reported. The
// number of rows is also written in setting_table(); both must change when a row is added.
std::array<SettingRow, 23> make_table() {
  using enum SettingUse;
  // In these rows a bare server is the enumerator, while server::AccessFiles still finds the
  // namespace, because name lookup before :: ignores enumerators. Defaults built from a constant
  // follow it by themselves; those written as literals, such as "1G", must be kept in step by
  // hand.
  return {{
      {"ORVEX_EDGE_UPDATER_PROGRESS_JSONL", "text lines", "1: one-shot progress as JSON lines", one_shot,
       parse_progress_jsonl},
      {"ORVEX_EDGE_UPDATER_GRPC_ADDR", std::string(DEFAULT_GRPC_ADDR), "server listening address", server,
       parse_grpc_addr},
      {"ORVEX_FIRMWARE_BASE_URL", std::string(engine::default_firmware_base_url()), "firmware base URL (https)",
       every_update, parse_base_url},
      {"HALVORKIN_BIN_DIR", "/data/halvorkin/bin", "directory of the installed binaries", every_update,
       parse_bin_dir},
      {"ORVEX_FIRMWARE_PUBLIC_KEYS", "none (only keys built in, if any)",
       "minisign public keys firmware must be signed with", every_update, parse_keys_file},
      {MAX_SIZE_NAME, "1G", "largest firmware object accepted (bytes; K, M, G)", every_update, parse_max_size},
      {RETRIES_NAME, "0", "times a download cut off mid-body is resumed", every_update, parse_retries},
      {MAX_RATE_NAME, "no limit", "download rate limit (bytes per second; K, M)", every_update, parse_max_rate},
      {"ORVEX_EDGE_UPDATER_HEALTH_SECONDS", "0 (off)",
       "seconds a restarted unit must stay up, else the previous build comes back", every_update,
       parse_health_seconds},
      {"ORVEX_EDGE_UPDATER_STATE_DIR", "/var/lib/orvex-edge-updater",
       "the updater's records: swaps in progress, signature times, last updates", every_update, parse_state_dir},
      {"ORVEX_EDGE_UPDATER_METRICS_DIR", "unset (no metrics)",
       "directory for the Prometheus metrics file (node_exporter's textfile collector)", every_update,
       parse_metrics_dir},
      {UNIT_CONTROL_NAME, "sudo", "how units are stopped and started: sudo (sudo -n) or polkit", every_update,
       parse_unit_control},
      {UNIT_STATES_NAME, "bus",
       "how the status reads unit states: bus (systemd over D-Bus; systemctl show without a bus) or systemctl",
       every_update, parse_unit_states},
      {FIRMWARE_DELTA_NAME, "off", "on: fetch a patch from the installed build when the server has one",
       every_update, parse_on_off<FIRMWARE_DELTA_NAME, &engine::UpdateSettings::firmware_delta>},
      {FIRMWARE_RELEASE_NAME, "off",
       "on: go by the signed release index (release.json): fetch only builds not installed, by rollout",
       every_update, parse_on_off<FIRMWARE_RELEASE_NAME, &engine::UpdateSettings::firmware_release>},
      {"ORVEX_EDGE_UPDATER_MACHINE_ID_FILE", "/etc/machine-id",
       "file whose first line places this device in staged rollouts", every_update, parse_machine_id_file},
      {"ORVEX_EDGE_UPDATER_HOLD_FILE", "unset (no hold)",
       "a one-shot run that finds this file locked (flock) by another process does nothing", every_update,
       parse_hold_file},
      {"ORVEX_EDGE_UPDATER_MAX_CONNECTIONS", std::to_string(http2::ServerLimits{}.max_connections),
       "connections served at once (the oldest idle one makes room)", server, parse_max_connections},
      {"ORVEX_EDGE_UPDATER_MAX_UPDATES", std::to_string(grpc::DEFAULT_MAX_UPDATES),
       "update plans running or waiting at once", server, parse_max_updates},
      {"ORVEX_EDGE_UPDATER_TLS_CERT", "cleartext", "server certificate (PEM chain): the port speaks TLS", server,
       parse_access_file<&server::AccessFiles::tls_cert>},
      {"ORVEX_EDGE_UPDATER_TLS_KEY", "cleartext", "the certificate's private key (PEM)", server,
       parse_access_file<&server::AccessFiles::tls_key>},
      {"ORVEX_EDGE_UPDATER_TLS_CLIENT_CA", "no client certificate", "clients need a certificate from this CA",
       server, parse_access_file<&server::AccessFiles::tls_client_ca>},
      {"ORVEX_EDGE_UPDATER_TOKEN_FILE", "no token", "bearer token RunUpdate and GetStatus callers must send", server,
       parse_access_file<&server::AccessFiles::token_file>},
  }};
}

// Rows for every update are read in both modes, other rows only in their own. A one-shot run
// therefore does not fail on a malformed listening address, nor a server on the progress setting.
Expected<void> load_rows(const Environment& environment, Settings& into, SettingUse mode) {
  for (const SettingRow& row : setting_table()) {
    if (row.use != mode && row.use != SettingUse::every_update) continue;
    // An early return leaves the rows before this one applied, so the caller must discard the
    // half-filled Settings.
    if (auto parsed = row.parse(environment(row.name), into); !parsed) return parsed;
  }
  return {};
}

}  // namespace

std::span<const SettingRow> setting_table() {
  // Built on the first call and kept until the program ends, so the returned span stays valid.
  // Initialising a local static is thread-safe, and no other static object's start-up order
  // matters.
  static const std::array<SettingRow, 23> table = make_table();
  return table;
}

Expected<Settings> load_settings(const Environment& environment, SettingUse mode) {
  Settings settings;
  // On failure the partly filled settings are dropped with this function, and the caller sees only
  // the error.
  if (auto loaded = load_rows(environment, settings, mode); !loaded) return std::move(loaded).error();
  return settings;
}

// For a caller that needs the update part without choosing a mode: server and one-shot rows are
// skipped, so bad values in them cannot fail the load.
Expected<engine::UpdateSettings> load_update_settings(const Environment& environment) {
  Settings settings;
  for (const SettingRow& row : setting_table()) {
    if (row.use != SettingUse::every_update) continue;
    if (auto parsed = row.parse(environment(row.name), settings); !parsed) return std::move(parsed).error();
  }
  return settings.update;
}

}  // namespace orvex::cli
