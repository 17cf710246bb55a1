#include "main/settings.hpp"

#include <array>
#include <cstdlib>

#include "common/unicode.hpp"
#include "engine/base_url.hpp"

namespace orvex::cli {

namespace {

constexpr std::string_view DEFAULT_GRPC_ADDR = "0.0.0.0:50054";

// Text settings take a value only when it is valid UTF-8; anything else
// counts as unset.
std::optional<std::string> as_text(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

Expected<void> parse_progress_jsonl(const std::optional<std::string>& value, Settings& into) {
  // Exactly "1"; anything else, or nothing, means text lines.
  into.progress_json_lines = value == "1";
  return {};
}

Expected<void> parse_grpc_addr(const std::optional<std::string>& value, Settings& into) {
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
  if (auto text = as_text(value)) into.update.bin_dir = std::move(*text);
  return {};
}

Expected<void> parse_keys_file(const std::optional<std::string>& value, Settings& into) {
  // Any bytes: a path need not be UTF-8, and a bad one must fail the update.
  into.update.firmware_keys_path = value.value_or("");
  return {};
}

Expected<void> parse_state_dir(const std::optional<std::string>& value, Settings& into) {
  if (value && !value->empty()) into.update.state_dir = *value;
  return {};
}

// Long enough for any service's start-up, short enough that an update ends.
constexpr unsigned MAX_HEALTH_SECONDS = 3600;

Expected<void> parse_health_seconds(const std::optional<std::string>& value, Settings& into) {
  into.update.health_seconds = 0;
  if (!value || value->empty()) return {};
  unsigned seconds = 0;
  bool fits = value->size() <= 4;
  for (const char c : *value) {
    if (c < '0' || c > '9') fits = false;
    if (fits) seconds = seconds * 10 + static_cast<unsigned>(c - '0');
  }
  if (!fits || seconds > MAX_HEALTH_SECONDS) {
    return Error("ORVEX_EDGE_UPDATER_HEALTH_SECONDS must be a whole number of seconds from 0 to " +
                 std::to_string(MAX_HEALTH_SECONDS) + ", not '" + decode_utf8_lossy(*value) + "'");
  }
  into.update.health_seconds = seconds;
  return {};
}

template <std::string server::AccessFiles::*field>
Expected<void> parse_access_file(const std::optional<std::string>& value, Settings& into) {
  into.server.access.*field = value.value_or("");
  return {};
}

std::array<SettingRow, 11> make_table() {
  using enum SettingUse;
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
      {"ORVEX_EDGE_UPDATER_HEALTH_SECONDS", "0 (off)",
       "seconds a restarted unit must stay up, else the previous build comes back", every_update,
       parse_health_seconds},
      {"ORVEX_EDGE_UPDATER_STATE_DIR", "/var/lib/orvex-edge-updater",
       "the updater's records: swaps in progress, signature times, last updates", every_update, parse_state_dir},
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

Expected<void> load_rows(const Environment& environment, Settings& into, SettingUse mode) {
  for (const SettingRow& row : setting_table()) {
    if (row.use != mode && row.use != SettingUse::every_update) continue;
    if (auto parsed = row.parse(environment(row.name), into); !parsed) return parsed;
  }
  return {};
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::span<const SettingRow> setting_table() {
  static const std::array<SettingRow, 11> table = make_table();
  return table;
}

Expected<Settings> load_settings(const Environment& environment, SettingUse mode) {
  Settings settings;
  if (auto loaded = load_rows(environment, settings, mode); !loaded) return std::move(loaded).error();
  return settings;
}

Expected<engine::UpdateSettings> load_update_settings(const Environment& environment) {
  Settings settings;
  for (const SettingRow& row : setting_table()) {
    if (row.use != SettingUse::every_update) continue;
    if (auto parsed = row.parse(environment(row.name), settings); !parsed) return std::move(parsed).error();
  }
  return settings.update;
}

}  // namespace orvex::cli
