#pragma once

#include <span>
#include <string>
#include <vector>

namespace orvex {

// An error with its chain of causes, outermost message first. A failing
// operation wraps the lower error in a message that names what it was doing:
//   Error("No such file").with_context("write staging /bin/x.tmp.1")
class Error {
 public:
  explicit Error(std::string message);

  // Returns this error with `message` as its new outermost message.
  [[nodiscard]] Error with_context(std::string message) &&;
  [[nodiscard]] Error with_context(std::string message) const&;

  // Returns this error with `note` (what was done about it afterwards)
  // added after its innermost cause: the message and causes keep their place.
  [[nodiscard]] Error followed_by(std::string note) &&;

  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // The causes below the outermost message, outermost first.
  [[nodiscard]] std::span<const std::string> causes() const;
  // Every message, outermost first.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  // "message: cause: cause" on one line, without a line feed.
  [[nodiscard]] std::string one_line() const;
  // "Error: message" and, when there are causes, a "Caused by:" section;
  // ends with a line feed.
  [[nodiscard]] std::string report() const;

 private:
  std::vector<std::string> chain_;
};

// The operating system's description of an errno value, as an error.
[[nodiscard]] Error errno_error(int code);

}  // namespace orvex
