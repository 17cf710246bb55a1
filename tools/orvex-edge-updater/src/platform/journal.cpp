/*
 * Joins each name and value into one string and hands them all to journald in a single call, so
 * that together they form one record.
 */
#include "platform/journal.hpp"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <climits>

namespace orvex::platform {

Expected<void> send_journal_record(const std::vector<JournalField>& fields) {
  if (fields.empty() || fields.size() > static_cast<std::size_t>(INT_MAX)) return Error("no fields to send");
  // "NAME=value" per field; sd_journal_sendv frames values with newlines.
  std::vector<std::string> items;
  items.reserve(fields.size());
  for (const auto& [name, value] : fields) items.push_back(name + "=" + value);
  std::vector<iovec> vector(items.size());
  // These entries only point into items, which must stay unchanged until the send returns.
  for (std::size_t i = 0; i < items.size(); ++i) vector[i] = {items[i].data(), items[i].size()};
  // The failure code is the negated return value, not errno.
  if (const int result = sd_journal_sendv(vector.data(), static_cast<int>(vector.size())); result < 0) {
    return errno_error(-result).with_context("cannot send a journal record");
  }
  return {};
}

}  // namespace orvex::platform
