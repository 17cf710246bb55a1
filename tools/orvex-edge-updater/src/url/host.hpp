#pragma once

#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::url {

// The host parser: `input` is the host text between the authority's
// delimiters. Opaque hosts are those of non-special schemes. Returns the
// serialised host: a lower-case ASCII domain, a dotted IPv4 address, an
// IPv6 address in brackets, or a percent-encoded opaque host.
[[nodiscard]] Expected<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace orvex::url
