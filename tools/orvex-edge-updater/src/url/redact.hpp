#pragma once

#include <string>
#include <string_view>

namespace orvex::url {

// `text` with the password of a URL's "user:password@" replaced by "***",
// for messages and progress lines; the user name stays. Works on the text,
// so an input the parser refuses is shown without its password too. Text
// without a password comes back unchanged.
[[nodiscard]] std::string without_password(std::string_view text);

}  // namespace orvex::url
