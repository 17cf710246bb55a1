/*
 * Turns a finished plan or a rollback into journal fields and sends them, without letting a failed
 * send disturb the update. A plan's data runs from PlanRecord through plan_record_fields, which
 * takes credentials out of the base URL and caps the log, to send_ignoring_failure; a rollback
 * builds its shorter list in place. Nothing is kept between calls.
 */
#include "engine/records/audit.hpp"

#include <exception>

#include "engine/base_url.hpp"
#include "url/url.hpp"

namespace orvex::engine {

namespace {

// Journal priorities (syslog levels).
constexpr std::string_view PRIORITY_NOTICE = "5";
constexpr std::string_view PRIORITY_WARNING = "4";
// The journal keeps fields of this size; a longer log keeps its start, as
// RunUpdate's final message does.
constexpr std::size_t LOG_FIELD_LIMIT = 120000;

std::string capped_log(const std::string& log) {
  if (log.size() <= LOG_FIELD_LIMIT) return log;
  // `cut` is the index of the first byte dropped, which exists because the log is longer than the
  // limit. A UTF-8 character has at most three continuation bytes, hence three steps back: if a
  // four-byte character starts at 119998, the bytes at 120000 and 119999 are stepped over and the
  // kept part ends just before 119998.
  std::size_t cut = LOG_FIELD_LIMIT;
  // No UTF-8 character is split: back off over continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(log[cut]) & 0xc0) == 0x80; ++i) --cut;
  return log.substr(0, cut) + "\n\u2026 (truncated)\n";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

void send_ignoring_failure(const std::vector<platform::JournalField>& fields) {
  try {
    (void)platform::send_journal_record(fields);
  } catch (const std::exception&) {
    // Out of memory while building the record: the update goes on without it.
  }
}

}  // namespace

// A command-line caller returns at once, so its peer address, certificate and token are not looked
// at.
std::string caller_text(const Caller& caller) {
  if (caller.command_line) return "command line, user " + (caller.user.empty() ? "unknown" : caller.user);
  std::string text = caller.peer_address.empty() ? std::string("unknown peer") : caller.peer_address;
  if (!caller.certificate_subject.empty()) text += ", certificate " + caller.certificate_subject;
  if (caller.token) text += ", token";
  return text;
}

std::string base_url_without_credentials(std::string_view url) {
  if (auto parsed = url::parse(url)) {
    if (parsed->username().empty() && parsed->password().empty()) return parsed->href();
    // Put together from the parsed parts, so the user name and password are left out by not being
    // copied. A URL without either takes the branch above and keeps its parsed form.
    return parsed->protocol() + "//" + parsed->host() + parsed->pathname() + parsed->search() + parsed->hash();
  }
  // Not a URL: whatever stands before an '@' of the authority may be secret.
  const auto scheme_end = url.find("//");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 2;
  const auto authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(authority, authority_end == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : authority_end - authority);
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

std::string plan_base_url(const std::optional<std::string>& plan_base_url, std::string_view configured) {
  // When no base URL can be resolved, the plan's own text is preferred to the configured one, so
  // the record shows what was asked for.
  if (auto resolved = resolve_base_url(plan_base_url, configured)) return *resolved;
  return plan_base_url.value_or(std::string(configured));
}

std::vector<platform::JournalField> plan_record_fields(const PlanRecord& record) {
  const std::string result = record.succeeded ? "succeeded" : "failed";
  const std::string targets = joined(record.targets, ",");
  const std::string caller = caller_text(record.caller);
  // These ten fields are in every plan record; those appended below depend on what the record
  // holds, so a missing field means that nothing was known. Only the log is capped.
  std::vector<platform::JournalField> fields{
      {"MESSAGE", "update of " + targets + " " + result + " (asked by " + caller + "): " + record.result_message},
      {"MESSAGE_ID", std::string(PLAN_MESSAGE_ID)},
      {"PRIORITY", std::string(record.succeeded ? PRIORITY_NOTICE : PRIORITY_WARNING)},
      {"ORVEX_CALLER", caller},
      {"ORVEX_TARGETS", targets},
      {"ORVEX_BASE_URL", base_url_without_credentials(record.base_url)},
      {"ORVEX_RESULT", result},
      {"ORVEX_RESULT_MESSAGE", record.result_message},
      {"ORVEX_DURATION_MS", std::to_string(record.duration.count())},
      {"ORVEX_LOG", capped_log(record.log)},
  };
  if (!record.caller.peer_address.empty()) fields.emplace_back("ORVEX_CALLER_ADDRESS", record.caller.peer_address);
  if (!record.caller.certificate_subject.empty()) {
    fields.emplace_back("ORVEX_CALLER_CERTIFICATE", record.caller.certificate_subject);
  }
  if (record.caller.token) fields.emplace_back("ORVEX_CALLER_TOKEN", "yes");
  if (record.caller.command_line) fields.emplace_back("ORVEX_CALLER_USER", record.caller.user);
  if (!record.fetched.empty()) {
    fields.emplace_back("ORVEX_FETCHED", record.fetched);
    fields.emplace_back("ORVEX_FETCHED_BYTES", std::to_string(record.fetched_bytes));
  }
  return fields;
}

void audit_plan(const PlanRecord& record) {
  // The fields are built before send_ignoring_failure is entered, so its own handler cannot catch
  // an exception from building them; this one does.
  try {
    send_ignoring_failure(plan_record_fields(record));
  } catch (const std::exception&) {
  }
}

void audit_rollback(std::string_view binary, std::string_view unit, std::string_view message) {
  try {
    // The braced list is also built before the call, which is why this function needs a handler of
    // its own. A rollback is recorded as a warning whatever its message says.
    send_ignoring_failure({
        {"MESSAGE", "rollback: " + std::string(message)},
        {"MESSAGE_ID", std::string(ROLLBACK_MESSAGE_ID)},
        {"PRIORITY", std::string(PRIORITY_WARNING)},
        {"ORVEX_BINARY", std::string(binary)},
        {"ORVEX_UNIT", std::string(unit)},
        {"ORVEX_RESULT_MESSAGE", std::string(message)},
    });
  } catch (const std::exception&) {
  }
}

}  // namespace orvex::engine
