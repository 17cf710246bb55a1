#pragma once

#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::url {

// The URL Standard's "domain to ASCII" with beStrict false: UTS #46 ToASCII,
// non-transitional, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off,
// CheckBidi and CheckJoiners on. `domain` is valid UTF-8. The result may
// still hold forbidden domain code points; the host parser checks those.
[[nodiscard]] Expected<std::string> domain_to_ascii(std::string_view domain);

}  // namespace orvex::url
