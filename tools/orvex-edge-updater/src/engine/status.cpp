#include "engine/status.hpp"

#include <charconv>

#include "common/unicode.hpp"
#include "engine/catalogue.hpp"
#include "engine/recorded_update.hpp"
#include "engine/state_store.hpp"
#include "platform/child_process.hpp"

namespace orvex::engine {

namespace {

constexpr int TIMED_OUT = 124;
// A property value longer than any systemd state name is not one.
constexpr std::size_t MAX_STATE_TEXT = 64;

std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool is_state_text(std::string_view value) {
  if (value.empty() || value.size() > MAX_STATE_TEXT) return false;
  for (const char c : value) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

UnitState parse_unit_show(std::string_view output) {
  UnitState state;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = trim_ascii(line.substr(equals + 1));
    if (name == "ActiveState" && is_state_text(value)) state.active_state = std::string(value);
    if (name == "SubState" && is_state_text(value)) state.sub_state = std::string(value);
    if (name == "MainPID" && value.find_first_not_of("0123456789") == std::string_view::npos) {
      state.main_pid = parse_decimal<std::uint32_t>(value).value_or(0);
    }
  }
  return state;
}

std::optional<UnitState> query_unit_state(std::string_view unit) {
  auto output = platform::run_command(
      {"timeout", "10", "systemctl", "show", "--property=ActiveState,SubState,MainPID", std::string(unit)});
  if (!output || output->exit_code == TIMED_OUT || !output->succeeded()) return std::nullopt;
  return parse_unit_show(output->stdout_bytes);
}

std::optional<std::int64_t> parse_signature_timestamp(std::string_view text) {
  const std::string_view digits = trim_ascii(text);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_decimal<std::int64_t>(digits);
}

std::vector<BinaryStatus> collect_status(const std::filesystem::path& bin_dir, const std::filesystem::path& state_dir,
                                         platform::FileDigestCache& digests, const UnitQuery& unit_query) {
  const StateStore store(state_dir);
  std::vector<BinaryStatus> statuses;
  for (const CatalogueEntry& entry : ALLOWED_BINARIES) {
    BinaryStatus status;
    status.name = std::string(entry.binary);
    status.unit = std::string(entry.unit);

    if (auto facts = digests.facts(bin_dir / status.name); facts && *facts) {
      status.installed = true;
      status.size_bytes = (*facts)->size_bytes;
      status.modified_unix = (*facts)->modified_unix;
      status.sha256 = std::move((*facts)->sha256);
    } else if (!facts) {
      // There, but unreadable: installed, with what could not be learned empty.
      std::error_code error;
      status.installed = std::filesystem::is_regular_file(bin_dir / status.name, error);
    }

    if (!status.unit.empty() && unit_query) {
      if (auto state = unit_query(status.unit)) status.unit_state = std::move(*state);
    }

    if (auto text = store.read(status.name + ".signed"); text && *text) {
      status.signature_timestamp = parse_signature_timestamp(**text).value_or(0);
    }
    if (auto text = store.read(last_update_file_name(status.name)); text && *text) {
      if (auto record = parse_last_update(**text)) {
        status.last_result = std::move(record->result);
        status.last_message = std::move(record->message);
        status.last_finished_unix = record->finished_unix;
      }
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

}  // namespace orvex::engine
