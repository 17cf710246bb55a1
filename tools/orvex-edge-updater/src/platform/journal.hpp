#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace orvex::platform {

// One structured field of a journal record: an upper-case name (letters,
// digits, underscores) and any bytes as its value, newlines included.
using JournalField = std::pair<std::string, std::string>;

// Sends one record to the system journal (sd_journal_send). An error when
// no journal is reachable or the record was refused; callers that must not
// depend on the journal ignore it.
[[nodiscard]] Expected<void> send_journal_record(const std::vector<JournalField>& fields);

}  // namespace orvex::platform
