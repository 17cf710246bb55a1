/*
 * Takes the first non-blank of three candidate URLs and normalises it into the https prefix that
 * object names are appended to.
 */
#include "engine/base_url.hpp"

#include "common/unicode.hpp"
#include "url/redact.hpp"
#include "url/url.hpp"

namespace orvex::engine {

std::string_view default_firmware_base_url() { return ORVEX_DEFAULT_FIRMWARE_BASE_URL; }

Expected<std::string> resolve_base_url(const std::optional<std::string>& override_text, std::string_view configured) {
  std::string_view chosen = trim_unicode_white_space(override_text ? *override_text : std::string_view());
  if (chosen.empty()) chosen = trim_unicode_white_space(configured);
  if (chosen.empty()) chosen = trim_unicode_white_space(default_firmware_base_url());

  auto parsed = url::parse(chosen);
  if (!parsed) {
    // The rejected text may hold a password or bytes that are not UTF-8, so it is decoded and
    // redacted before the message quotes it.
    return std::move(parsed).error().with_context("Invalid base_url '" + url::without_password(decode_utf8_lossy(chosen)) + "'");
  }
  if (parsed->scheme() != "https") return Error("base_url must use https://");
  std::string text = parsed->href();
  // A path of /fw becomes /fw/, so a name appended by plain concatenation lands below it.
  if (!text.ends_with('/')) text += '/';
  return text;
}

}  // namespace orvex::engine
