#pragma once
// Inside the URL code only: the URL Standard's host parser. A domain goes through IDNA (libidn2)
// and becomes an IPv4 address when it ends in a number; brackets hold an IPv6 address; the host of
// a non-special URL stays opaque.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace korvex {

// Returns the host serialised: a domain, a dotted IPv4 address, a bracketed IPv6 address or an
// opaque host (`is_opaque`, for a non-special URL).
Result<std::string> parse_host(std::string_view input, bool is_opaque);

} // namespace korvex
