#pragma once

#include <string>
#include <string_view>

namespace orvex::url {

// The URL Standard's percent-encode sets, each a superset of the one before
// it (fragment and query branch off the C0 control set).
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
};

// Appends `byte`, percent-encoded when it is in `set`. Every byte of a
// multi-byte UTF-8 sequence is above 0x7E and so in every set: encoding the
// bytes one by one equals UTF-8 percent-encoding the code point.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

// Appends every byte of `text` through append_percent_encoded.
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);

// Replaces each "%XX" (two hex digits) by its byte; other bytes stay.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace orvex::url
