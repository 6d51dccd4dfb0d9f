/*
 * Turns a URL's host text into its serialised form, picking the form from the input's shape.
 * Bracketed text goes through parse_ipv6 and serialize_ipv6. A non-special URL's host is checked
 * and percent-encoded as opaque. Anything else is percent-decoded, read as UTF-8 lossily and
 * passed to domain_to_ascii. A domain that comes out ending in a number is then reparsed as IPv4,
 * and a failure there fails the whole host. The helpers keep no shared state and report failure
 * only through Result or optional.
 */
#include "support/url_host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "support/url.hpp"
#include "support/url_code_points.hpp"
#include "support/utf8.hpp"

namespace korvex {

using namespace url_code_points;

namespace {

// No host may contain these, opaque hosts included. Bytes of 0x80 and above are never forbidden
// here, so the UTF-8 of non-ASCII text reaches IDNA.
bool is_forbidden_host_code_point(unsigned char b)
{
    switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

// Domains also refuse every C0 control, '%' and DEL. percent_decode runs first, so a '%' seen here
// was either no valid escape or came from "%25".
bool is_forbidden_domain_code_point(unsigned char b)
{
    return is_forbidden_host_code_point(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

// Splits at every '.' and keeps empty parts: "a." gives "a" and "", and "" gives one empty part.
// The result is never empty, so callers may use back().
std::vector<std::string_view> split_on_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(dot + 1);
    }
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, octal with a leading "0", or hexadecimal with "0x".
// Values are capped well above 2^32 so that huge parts still fail later, without overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s)
{
    // An empty part is no number, so "1..2" fails in parse_ipv4.
    if (s.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // A lone "0" stays decimal. "0x" with no digits after it leaves s empty and yields 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : s) {
        // Octal takes only 0 to 7, so "09" fails. hex_value also serves decimal and octal digits.
        const bool ok = radix == 16 ? is_hex(ch) : (is_digit(ch) && ch - '0' < radix);
        if (!ok) {
            return std::nullopt;
        }
        value = std::min<std::uint64_t>(value * radix + hex_value(ch), std::uint64_t{1} << 40);
    }
    return value;
}

bool ends_in_a_number(std::string_view host)
{
    std::vector<std::string_view> parts = split_on_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char ch) { return is_digit(ch); })) {
        return true;
    }
    // Hexadecimal and octal shapes such as "0x1f" count too; "1a" does not.
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view host)
{
    std::vector<std::string_view> parts = split_on_dots(host);
    // Only one trailing empty part is dropped. A second one stays and fails as an empty number.
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return fail("invalid IPv4 address");
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return fail("invalid IPv4 address");
        }
        numbers.push_back(*number);
    }
    // Every part but the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return fail("invalid IPv4 address");
        }
    }
    // The last part fills the 5 - n bytes still free: below 2^32 when n is 1, below 256 when n is
    // 4.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return fail("invalid IPv4 address");
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address)
{
    std::string out;
    // Writes the most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0) {
            out += '.';
        }
    }
    return out;
}

// ---- IPv6 ----

using Ipv6Address = std::array<std::uint16_t, 8>;

Result<Ipv6Address> parse_ipv6(std::string_view input)
{
    const auto invalid = [] { return fail("invalid IPv6 address"); };
    Ipv6Address address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Past the end this yields END_OF_INPUT, so every lookahead stays in range.
    const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : END_OF_INPUT; };

    // A leading "::" leaves piece 0 zero and sets compress to 1. A single leading ':' fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return invalid();
        }
        p += 2;
        compress = ++piece;
    }
    while (at(p) != END_OF_INPUT) {
        if (piece == 8) {
            return invalid();
        }
        // The previous piece already consumed the first ':' of a "::", so this branch takes the
        // second. A second "::" fails.
        if (at(p) == ':') {
            if (compress) {
                return invalid();
            }
            ++p;
            compress = ++piece;
            continue;
        }
        // Reads at most four hex digits. A fifth is neither ':', '.' nor the end, so it fails
        // below.
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || piece > 6) {
                return invalid();
            }
            // Rewinds over the digits just read, because they are the first decimal number of the
            // IPv4 part.
            p -= length;
            int numbers_seen = 0;
            while (at(p) != END_OF_INPUT) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) != '.' || numbers_seen >= 4) {
                        return invalid();
                    }
                    ++p;
                }
                if (!is_digit(at(p))) {
                    return invalid();
                }
                while (is_digit(at(p))) {
                    const unsigned number = at(p) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return invalid();
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return invalid();
            }
            // The IPv4 part must end the input. The break also skips the piece store below.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing ':' fails.
            if (at(p) == END_OF_INPUT) {
                return invalid();
            }
        } else if (at(p) != END_OF_INPUT) {
            return invalid();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces after compress to the end, walking back from index 7. For "1::2", piece
        // 0 is 1, compress is 2, and 2 lands in address[2]. One swap moves it to address[7],
        // giving 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address)
{
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    // best starts at 1, so a lone zero piece is never compressed. The strict comparison keeps the
    // first of equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end == i ? i + 1 : end;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // The previous piece already wrote its ':', so one more makes "::"; at index 0 both
            // colons are written here. i then jumps to the run's last index. A run reaching index
            // 7 ends the text with "::]".
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        char piece[8];
        // Writes lowercase hex without leading zeros, at most four digits, which fit the 8-byte
        // buffer.
        std::snprintf(piece, sizeof piece, "%x", address[i]);
        out += piece;
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// ---- hosts ----

// The Standard's domain to ASCII: UTS #46 ToASCII, non-transitional, without the STD3 rules and
// without DNS length checks, then the forbidden-code-point checks.
Result<std::string> domain_to_ascii(const std::string& domain)
{
    // ASCII code points pass UTS #46 unchanged but for case, so a forbidden one fails either way;
    // checking first also keeps NUL away from libidn2's C strings.
    if (std::ranges::any_of(domain, [](char ch) { return is_forbidden_domain_code_point(ch); })) {
        return fail("invalid character in host");
    }
    // An ASCII domain is only lower-cased, "xn--" labels included: browsers keep those unchecked.
    const bool ascii = std::ranges::all_of(domain, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    std::string result;
    if (ascii) {
        result = domain;
        std::ranges::transform(result, result.begin(), [](char ch) { return to_lower(ch); });
    } else {
        char* out = nullptr;
        // Normalises the input to NFC and maps it non-transitionally. The string libidn2 allocates
        // is copied and then released with idn2_free.
        const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                      reinterpret_cast<std::uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            return fail("invalid international domain name");
        }
        result = out;
        idn2_free(out);
    }
    // An empty input reaches here through the ASCII branch, so an empty domain fails as "empty
    // host".
    if (result.empty()) {
        return fail("empty host");
    }
    // Checks the output again, because IDNA maps some non-ASCII code points to ASCII ones that the
    // first check never saw.
    if (std::ranges::any_of(result, [](char ch) { return is_forbidden_domain_code_point(ch); })) {
        return fail("invalid character in host");
    }
    return result;
}

Result<std::string> parse_opaque_host(std::string_view input)
{
    std::string out;
    for (const char ch : input) {
        // A '%' is allowed and copied as it is. Bytes below 0x20 and above 0x7e are escaped, so
        // "é" becomes "%C3%A9".
        if (is_forbidden_host_code_point(ch)) {
            return fail("invalid character in host");
        }
        percent_encode(out, static_cast<unsigned char>(ch), EncodeSet::c0_control);
    }
    return out;
}

} // namespace

Result<std::string> parse_host(std::string_view input, bool is_opaque)
{
    // The text between the brackets is parsed, and the result is serialised with brackets again.
    // parse_ipv6's error is passed on.
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) {
            return fail("invalid IPv6 address");
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::unexpected(address.error());
        }
        return serialize_ipv6(*address);
    }
    // Opaque hosts skip percent-decoding and IDNA, and never become IPv4 addresses.
    if (is_opaque) {
        return parse_opaque_host(input);
    }
    auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
    if (ascii && ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) {
            return std::unexpected(address.error());
        }
        return serialize_ipv4(*address);
    }
    return ascii;
}

} // namespace korvex
