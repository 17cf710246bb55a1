#pragma once

#include <string_view>

namespace orvex::platform {

// The PEM certificates that HTTPS servers are verified against, built into
// the program: the public web roots, or the bundle chosen at configure time.
[[nodiscard]] std::string_view trusted_ca_pem();

}  // namespace orvex::platform
