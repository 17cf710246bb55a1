/*
 * Keeps the signature time of the installed build as a floor and holds a new build's time against
 * it. trusted_comment_time takes the time out of a signature's comment, check_signature_time
 * compares it with the floor that read_signature_time gives, and the time it returns is the one
 * for write_signature_time to record after the install. The record and the comment are both read
 * with parse_seconds, so they accept the same range of numbers.
 */
#include "engine/records/signature_floor.hpp"

#include <charconv>
#include <limits>

#include "common/utc_text.hpp"
#include "files/durable_file.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view SIGNED_SUFFIX = ".signed";
constexpr std::string_view TIMESTAMP_FIELD = "timestamp:";
constexpr std::string_view BLANKS = " \t\r\n\v\f";
// Whatever time_t can hold; anything larger is no time at all.
constexpr std::uint64_t LATEST_SECONDS = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// too_large is kept apart from not_decimal so that the callers can word the two errors
// differently.
enum class Seconds { ok, not_decimal, too_large };

// Plain decimal digits, nothing else, at most LATEST_SECONDS.
Seconds parse_seconds(std::string_view text, std::uint64_t& into) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return Seconds::not_decimal;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
  // from_chars reports what does not fit into 64 bits; the comparison catches the upper half of
  // the unsigned range, such as 9223372036854775808, which it parses without an error.
  if (error == std::errc::result_out_of_range || into > LATEST_SECONDS) return Seconds::too_large;
  if (error != std::errc() || end != text.data() + text.size()) return Seconds::not_decimal;
  return Seconds::ok;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(BLANKS);
  // Text of blanks alone ends here, because substr would throw when given npos as its start.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

std::string installed_text(std::uint64_t installed) {
  return "the installed build (signed " + utc_text(static_cast<std::time_t>(installed)) + ")";
}

}  // namespace

std::string signature_time_file(std::string_view binary) { return std::string(binary) + std::string(SIGNED_SUFFIX); }

Expected<std::optional<std::uint64_t>> read_signature_time(const StateStore& store, std::string_view binary) {
  const std::string name = signature_time_file(binary);
  auto text = store.read(name);
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<std::uint64_t>();
  const std::string context = "damaged signature time record " + files::display_path(store.path_of(name));
  const std::string_view value = trimmed(**text);
  std::uint64_t seconds = 0;
  switch (parse_seconds(value, seconds)) {
    case Seconds::ok:
      return std::optional<std::uint64_t>(seconds);
    case Seconds::too_large:
      return Error("larger than any Unix time").with_context(context);
    case Seconds::not_decimal:
      break;
  }
  // An empty file gets its own message; it is an error like other damage and does not count as a
  // missing floor.
  if (value.empty()) return Error("empty; expected the decimal Unix seconds of a signature").with_context(context);
  return Error("not decimal Unix seconds").with_context(context);
}

Expected<void> write_signature_time(const StateStore& store, std::string_view binary, std::uint64_t seconds) {
  if (auto ready = store.prepare(); !ready) return ready;
  return store.write(signature_time_file(binary), std::to_string(seconds) + "\n");
}

Expected<std::optional<std::uint64_t>> trusted_comment_time(std::string_view comment) {
  std::optional<std::uint64_t> found;
  for (;;) {
    const size_t tab = comment.find('\t');
    // In the last field `tab` is npos, and substr then takes all that is left. For
    // "timestamp:1700000000\tfile:a" the tab is at 20, so the first field is the timestamp and the
    // second "file:a".
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(TIMESTAMP_FIELD)) {
      // A second timestamp is refused even when it equals the first, so the result never depends
      // on which one is read.
      if (found) return Error("more than one timestamp");
      std::uint64_t seconds = 0;
      switch (parse_seconds(field.substr(TIMESTAMP_FIELD.size()), seconds)) {
        case Seconds::ok:
          found = seconds;
          break;
        case Seconds::too_large:
          return Error("a timestamp larger than any Unix time");
        case Seconds::not_decimal:
          return Error("a timestamp that is not decimal Unix seconds");
      }
    }
    // Has to come before the next step: npos + 1 wraps to 0, which would remove nothing and read
    // the same field again.
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return found;
}

Expected<std::optional<std::uint64_t>> check_signature_time(std::string_view comment,
                                                            std::optional<std::uint64_t> installed) {
  auto signed_at = trusted_comment_time(comment);
  if (!installed) {
    // No floor yet: a build without a usable time is taken, and sets none.
    if (!signed_at) return std::optional<std::uint64_t>();
    return signed_at;
  }
  // The errors of trusted_comment_time are worded to follow "signed with", so a change there has
  // to keep this sentence readable.
  if (!signed_at) return Error("signed with " + signed_at.error().message() + ", unlike " + installed_text(*installed));
  if (!*signed_at) return Error("signed without a timestamp, unlike " + installed_text(*installed));
  // Only a strictly older time fails, so the installed build can be installed again: with a floor
  // of 1700000000, 1699999999 is refused and 1700000000 passes.
  if (**signed_at < *installed) {
    return Error("signed " + utc_text(static_cast<std::time_t>(**signed_at)) + ", older than " +
                 installed_text(*installed));
  }
  return signed_at;
}

}  // namespace orvex::engine
