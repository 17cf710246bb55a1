#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/journal.hpp"

namespace orvex::engine {

// The MESSAGE_ID of the journal record each update plan leaves at its end
// (`journalctl MESSAGE_ID=fec5a2f24d5f4352babd16e72c0f1c43`).
inline constexpr std::string_view PLAN_MESSAGE_ID = "fec5a2f24d5f4352babd16e72c0f1c43";
// The MESSAGE_ID of the record each rollback to a previous build leaves.
inline constexpr std::string_view ROLLBACK_MESSAGE_ID = "6d7c53741d294e51998ff2defc8f5b24";

// Who asked for a plan.
struct Caller {
  // Server mode: the peer's address ("127.0.0.1:40000", "[::1]:40000").
  std::string peer_address;
  // Server mode with mutual TLS: the client certificate's subject.
  std::string certificate_subject;
  // Server mode: the call presented the configured bearer token.
  bool token = false;
  // One-shot mode: the user the command line ran as.
  bool command_line = false;
  std::string user;
};

// The caller in words: "command line, user pi (uid 1000)", or
// "127.0.0.1:40000, certificate CN=hmi-1, token".
[[nodiscard]] std::string caller_text(const Caller& caller);

// `url` without its user name and password; a text that is not a URL is
// cut at its last '@' before the path, so that no credentials slip through.
[[nodiscard]] std::string base_url_without_credentials(std::string_view url);

// The base URL a plan downloads from: its own when not blank, else the
// configured one, else the built-in default; the text as given when it is
// not a valid base URL.
[[nodiscard]] std::string plan_base_url(const std::optional<std::string>& plan_base_url, std::string_view configured);

// One finished plan, as the journal keeps it.
struct PlanRecord {
  Caller caller;
  std::vector<std::string> targets;
  std::string base_url;  // as the plan used it; credentials are removed here
  bool succeeded = false;
  std::string result_message;  // the final summary or error
  std::chrono::milliseconds duration{0};
  std::string log;  // the run's text lines (the record keeps the first 120000 bytes)
  // With firmware deltas on: what was fetched (FetchTally::summary) and its
  // bytes over the air; empty: nothing reported, no field.
  std::string fetched;
  std::uint64_t fetched_bytes = 0;
};

// The record's journal fields: MESSAGE, MESSAGE_ID, PRIORITY and the
// ORVEX_* fields (CALLER, CALLER_ADDRESS, CALLER_CERTIFICATE, CALLER_TOKEN,
// CALLER_USER, TARGETS, BASE_URL, RESULT, RESULT_MESSAGE, DURATION_MS, LOG,
// and FETCHED, FETCHED_BYTES when the plan reported what it fetched).
[[nodiscard]] std::vector<platform::JournalField> plan_record_fields(const PlanRecord& record);

// Sends the plan's record to the journal. Where no journal is reachable
// nothing happens: auditing never changes an update's course.
void audit_plan(const PlanRecord& record);

// Sends the record of one rollback: the binary, its unit (may be empty)
// and what happened, in words. Like audit_plan, it never fails.
void audit_rollback(std::string_view binary, std::string_view unit, std::string_view message);

}  // namespace orvex::engine
