/*
 * Keeps an error as a list of messages, outermost first, and renders it on one line or as a
 * report. The constructor stores one message and the other operations only add, so the list has a
 * front element until the error is moved from.
 */
#include "common/error.hpp"

#include <system_error>

#include <cstdio>
#include <utility>

namespace orvex {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::with_context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

// Copies first, so the original error stays unchanged.
Error Error::with_context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).with_context(std::move(message));
}

Error Error::followed_by(std::string note) && {
  chain_.push_back(std::move(note));
  return std::move(*this);
}

std::span<const std::string> Error::causes() const {
  // Skipping the outermost message relies on the chain not being empty.
  return std::span<const std::string>(chain_).subspan(1);
}

std::string Error::one_line() const {
  std::string out = chain_.front();
  for (const auto& cause : causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  const auto list = causes();
  if (list.empty()) return out;
  out += "\nCaused by:\n";
  if (list.size() == 1) {
    out += "    ";
    append_indented(out, list.front(), 4);
    out += "\n";
    return out;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "%5zu: ", i);
    out += index;
    // Seven is the width of the "%5zu: " prefix for indexes up to 99999, so continuation lines
    // align under the text.
    append_indented(out, list[i], 7);
    out += "\n";
  }
  return out;
}

Error errno_error(int code) { return Error(std::system_category().message(code)); }

}  // namespace orvex
