// The URL Standard's basic URL parser, for absolute URLs (no base URL and no
// state override). The input is walked byte by byte: every delimiter is
// ASCII and every byte of a multi-byte UTF-8 sequence is above 0x7F, so
// byte-wise decisions equal the Standard's code-point ones.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "url/host.hpp"
#include "url/percent_encoding.hpp"
#include "url/record.hpp"
#include "url/url.hpp"

namespace orvex::url {
namespace {

// step_once maps each state to the Parser method of the same name. The scheme picks the branch:
// "file" goes to file, other special schemes to special_authority_slashes, and the rest to
// path_or_authority or opaque_path.
enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Real bytes arrive as 0 to 255, so -1 cannot be confused with one, not even with a NUL byte in
// the input.
constexpr int eof = -1;

// Code points as ints (eof is -1), so the tests look at the range first.
bool is_alpha(int c) { return c >= 0 && c < 0x80 && is_ascii_alpha(static_cast<char>(c)); }
bool is_digit(int c) { return c >= 0 && c < 0x80 && is_ascii_digit(static_cast<char>(c)); }

// The comparison is exact, so the scheme must already be in lower case, as the two scheme states
// leave it. In special URLs '\' counts as '/'.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "file" has no default although it is special. An empty result differs from every number, so port
// then keeps whatever was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Accepts "C|" as well as "C:"; path rewrites the first form to the second before it stores the
// segment.
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && text[1] == ':';
}

// The segment is tested after encoding. '%' is in no encode set, so a written "%2E" arrives
// unchanged and counts as a dot.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ascii_ignore_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ascii_ignore_case(segment, ".%2e") ||
         equals_ascii_ignore_case(segment, "%2e.") || equals_ascii_ignore_case(segment, "%2e%2e");
}

// Tabs and newlines are below 0x20 and go too, so remove_tab_and_newline only matters for those
// inside the text.
std::string_view trim_c0_control_or_space(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  return input;
}

std::string remove_tab_and_newline(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Good for one run, which moves url_ out. buffer_ collects the current component and is empty on a
// change of state, with two exceptions: scheme_start passes on the first letter, and file_host
// passes on a drive letter.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  // After the last byte one more step runs with eof, so that states can finish their component;
  // path stores its last segment only then. The reprocess_ test must come before the eof test,
  // because several states may have to see eof: "http:" passes through three of them before host
  // reports the empty host.
  Expected<Url> run() {
    for (;;) {
      const int c = pointer_ < input_.size() ? static_cast<unsigned char>(input_[pointer_]) : eof;
      reprocess_ = false;
      if (auto step = step_once(c); !step) return std::move(step).error();
      if (reprocess_) continue;
      if (c == eof) break;
      ++pointer_;
    }
    return Url(std::make_shared<const Url::Record>(std::move(url_)));
  }

 private:
  [[nodiscard]] bool special() const { return special_; }
  // Looks at the byte after the current one, and is false when there is none.
  [[nodiscard]] bool remaining_starts_with(char c) const {
    return pointer_ + 1 < input_.size() && input_[pointer_ + 1] == c;
  }
  // The Standard's "decrease pointer by 1": this byte is looked at again,
  // in the new state.
  void again(State next) {
    state_ = next;
    reprocess_ = true;
  }
  [[nodiscard]] bool is_path_end(int c) const {
    return c == eof || c == '/' || (special() && c == '\\');
  }
  [[nodiscard]] bool is_authority_end(int c) const {
    return c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  // A step that only assigns state_ consumes its byte, because run then advances; a step that
  // calls again does not.
  Expected<void> step_once(int c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::special_authority_slashes: return special_authority_slashes(c);
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes(c);
      case State::path_or_authority: return path_or_authority(c);
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::file_slash: return file_slash(c);
      case State::file_host: return file_host(c);
      case State::path_start: return path_start(c);
      case State::path: return path(c);
      case State::opaque_path: return opaque_path(c);
      case State::query: return query(c);
      case State::fragment: return fragment(c);
    }
    return {};
  }

  static Error no_scheme() { return Error("relative URL without a base"); }

  Expected<void> scheme_start(int c) {
    if (!is_alpha(c)) return no_scheme();
    buffer_.push_back(to_ascii_lower(static_cast<char>(c)));
    state_ = State::scheme;
    return {};
  }

  Expected<void> scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(to_ascii_lower(static_cast<char>(c)));
      return {};
    }
    if (c != ':') return no_scheme();
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    // Must be set before any later state runs, since is_path_end and is_authority_end use it to
    // decide whether '\' is a delimiter.
    special_ = is_special_scheme(url_.scheme);
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (special_) {
      state_ = State::special_authority_slashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      // An engaged opaque_path, even an empty one, is what marks the path as opaque for
      // Url::pathname.
      url_.opaque_path.emplace();
      state_ = State::opaque_path;
    }
    return {};
  }

  Expected<void> special_authority_slashes(int c) {
    if (c == '/' && remaining_starts_with('/')) {
      state_ = State::special_authority_ignore_slashes;
      ++pointer_;
      return {};
    }
    again(State::special_authority_ignore_slashes);
    return {};
  }

  Expected<void> special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') again(State::authority);
    return {};
  }

  // One slash starts a path, two start an authority: "a:/b" gets the path "/b" and no host.
  Expected<void> path_or_authority(int c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      again(State::path);
    }
    return {};
  }

  // Text before an '@' is credentials. What follows the last '@' is only collected here to find
  // its start, and host then reads it again.
  Expected<void> authority(int c) {
    if (c == '@') {
      // The previous '@' turns out to be part of the credentials, so it is put back encoded:
      // "u@v@h" gives the user name "u%40v".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (const char byte : buffer_) {
        // Only the first ':' of the whole credentials separates; later ones are encoded into the
        // password, so "a:b:c@h" gives "b%3Ac".
        if (byte == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password : url_.username;
        append_percent_encoded(target, static_cast<unsigned char>(byte), EncodeSet::userinfo);
      }
      buffer_.clear();
      return {};
    }
    if (is_authority_end(c)) {
      // Applies to every scheme, whereas host accepts an empty buffer at the end of the authority
      // when the scheme is not special.
      if (at_sign_seen_ && buffer_.empty()) return Error("empty host");
      // Walk back to the start of the host and parse it in the host state.
      pointer_ -= buffer_.size();
      // The size had to be used before this. It equals the number of input bytes since the last
      // '@', because an inserted "%40" is cleared within the same step.
      buffer_.clear();
      again(State::host);
      return {};
    }
    buffer_.push_back(static_cast<char>(c));
    return {};
  }

  // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the last one ends the
  // host.
  Expected<void> host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return Error("empty host");
      if (auto parsed = set_host(); !parsed) return parsed;
      state_ = State::port;
      return {};
    }
    if (is_authority_end(c)) {
      if (special() && buffer_.empty()) return Error("empty host");
      if (auto parsed = set_host(); !parsed) return parsed;
      again(State::path_start);
      return {};
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
    return {};
  }

  // On failure buffer_ stays filled, which does no harm because the error ends the run.
  Expected<void> set_host() {
    auto parsed = parse_host(buffer_, !special());
    if (!parsed) return std::move(parsed).error();
    url_.host = std::move(*parsed);
    buffer_.clear();
    return {};
  }

  Expected<void> port(int c) {
    if (is_digit(c)) {
      // Saturate: anything above 65535 fails below, however long.
      port_value_ = std::min<std::uint32_t>(port_value_ * 10 + static_cast<std::uint32_t>(c - '0'),
                                            100000);
      buffer_.push_back(static_cast<char>(c));
      return {};
    }
    if (!is_authority_end(c)) return Error("invalid port number");
    if (!buffer_.empty()) {
      if (port_value_ > 65535) return Error("invalid port number");
      const auto number = static_cast<std::uint16_t>(port_value_);
      if (default_port(url_.scheme) != number) url_.port = number;
      buffer_.clear();
    }
    again(State::path_start);
    return {};
  }

  Expected<void> file(int c) {
    url_.host.emplace();
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
    } else {
      again(State::path);
    }
    return {};
  }

  Expected<void> file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
    } else {
      again(State::path);
    }
    return {};
  }

  // There is no step for credentials or a port here: '@' and ':' stay in the text given to
  // parse_host.
  Expected<void> file_host(int c) {
    if (!(c == eof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_.push_back(static_cast<char>(c));
      return {};
    }
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter starts the path; the buffer is
      // kept for the path state.
      again(State::path);
      return {};
    }
    if (buffer_.empty()) {
      url_.host.emplace();
    } else {
      auto parsed = parse_host(buffer_, false);
      if (!parsed) return std::move(parsed).error();
      url_.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
      buffer_.clear();
    }
    again(State::path_start);
    return {};
  }

  Expected<void> path_start(int c) {
    if (special()) {
      if (c == '/' || c == '\\') {
        state_ = State::path;
      } else {
        again(State::path);
      }
    } else if (c == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c != eof) {
      if (c == '/') {
        state_ = State::path;
      } else {
        again(State::path);
      }
    }
    return {};
  }

  // Drops the last segment for "..". An empty path stays empty, so ".." cannot climb above the
  // root, and a drive letter standing alone in a file URL is kept.
  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // Encodes bytes into buffer_ until a segment ends, then resolves dot segments at once, so
  // url_.path never holds one.
  Expected<void> path(int c) {
    if (!(is_path_end(c) || c == '?' || c == '#')) {
      append_percent_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
      return {};
    }
    const bool slash = c == '/' || (special() && c == '\\');
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // A dot segment that ends the path leaves an empty segment behind, to keep the final slash:
      // "/a/b/.." becomes "/a/".
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(std::move(buffer_));
    }
    // Also needed after the move above, which leaves buffer_ with unspecified contents.
    buffer_.clear();
    if (c == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
    return {};
  }

  // No segments here: '/' and dots are ordinary text, and only control and non-ASCII bytes are
  // encoded.
  Expected<void> opaque_path(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c == ' ') {
      // A space just before the query or fragment is encoded so that the
      // serialisation keeps it.
      const bool before_delimiter = remaining_starts_with('?') || remaining_starts_with('#');
      *url_.opaque_path += before_delimiter ? "%20" : " ";
    } else if (c != eof) {
      append_percent_encoded(*url_.opaque_path, static_cast<unsigned char>(c),
                             EncodeSet::c0_control);
    }
    return {};
  }

  // The raw query is encoded in one go at its end; special schemes also encode the single quote.
  Expected<void> query(int c) {
    if (c != eof && c != '#') {
      buffer_.push_back(static_cast<char>(c));
      return {};
    }
    append_percent_encoded(*url_.query, buffer_,
                           special() ? EncodeSet::special_query : EncodeSet::query);
    buffer_.clear();
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
    return {};
  }

  // Nothing but eof ends a fragment, so a further '#' is kept as it is.
  Expected<void> fragment(int c) {
    if (c != eof) {
      append_percent_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
    }
    return {};
  }

  // A view only: the text must outlive run. The finished record holds its own strings.
  std::string_view input_;
  // Index of the current byte, equal to input_.size() at eof.
  std::size_t pointer_ = 0;
  bool reprocess_ = false;
  State state_ = State::scheme_start;
  Url::Record url_;
  bool special_ = false;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::uint32_t port_value_ = 0;
};

}  // namespace

Expected<Url> parse(std::string_view input) {
  // The parser reads the caller's bytes in place unless they must change.
  std::string storage;
  if (!is_valid_utf8(input)) {
    // Bytes that are not UTF-8 become U+FFFD, as when the text was decoded.
    storage = decode_utf8_lossy(input);
    input = storage;
  }
  input = trim_c0_control_or_space(input);
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    // input may already point into storage, so the new text is built apart before storage is
    // replaced.
    std::string cleaned = remove_tab_and_newline(input);
    storage = std::move(cleaned);
    input = storage;
  }
  return Parser(input).run();
}

}  // namespace orvex::url
