#include "support/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <utility>

#include "support/utf8.hpp"

// The parser is the Standard's basic URL parser: one state machine over the input's bytes. Every
// character the machine branches on is ASCII, and every byte of a non-ASCII code point lies in every
// percent-encode set, so walking UTF-8 bytes gives the same result as walking code points.

namespace korvex {

namespace {

constexpr int END_OF_INPUT = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

int hex_value(int c)
{
    if (is_digit(c)) {
        return c - '0';
    }
    return to_lower(c) - 'a' + 10;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool must_encode(unsigned char b, EncodeSet set)
{
    if (b < 0x20 || b > 0x7e) {
        return true;
    }
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
        return b == '\'' || must_encode(b, EncodeSet::query);
    case EncodeSet::path:
        return b == '?' || b == '^' || b == '`' || b == '{' || b == '}' || must_encode(b, EncodeSet::query);
    case EncodeSet::userinfo:
        return b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|'
            || must_encode(b, EncodeSet::path);
    }
    return true;
}

void percent_encode(std::string& out, int c, EncodeSet set)
{
    const auto b = static_cast<unsigned char>(c);
    if (!must_encode(b, set)) {
        out += static_cast<char>(b);
        return;
    }
    constexpr const char* digits = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xf];
}


bool is_forbidden_host_code_point(unsigned char b)
{
    switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char b)
{
    return is_forbidden_host_code_point(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s)
{
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2))
        && (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot_segment(std::string_view s)
{
    return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s)
{
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.")
        || equals_ignoring_case(s, "%2e%2e");
}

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
    if (s.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : s) {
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
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view host)
{
    std::vector<std::string_view> parts = split_on_dots(host);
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
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return fail("invalid IPv4 address");
        }
    }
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
    const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : END_OF_INPUT; };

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
        if (at(p) == ':') {
            if (compress) {
                return invalid();
            }
            ++p;
            compress = ++piece;
            continue;
        }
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
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == END_OF_INPUT) {
                return invalid();
            }
        } else if (at(p) != END_OF_INPUT) {
            return invalid();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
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
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        char piece[8];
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
        const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                      reinterpret_cast<std::uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            return fail("invalid international domain name");
        }
        result = out;
        idn2_free(out);
    }
    if (result.empty()) {
        return fail("empty host");
    }
    if (std::ranges::any_of(result, [](char ch) { return is_forbidden_domain_code_point(ch); })) {
        return fail("invalid character in host");
    }
    return result;
}

Result<std::string> parse_opaque_host(std::string_view input)
{
    std::string out;
    for (const char ch : input) {
        if (is_forbidden_host_code_point(ch)) {
            return fail("invalid character in host");
        }
        percent_encode(out, static_cast<unsigned char>(ch), EncodeSet::c0_control);
    }
    return out;
}

// Returns the host serialised: a domain, a dotted IPv4 address, a bracketed IPv6 address or an
// opaque host.
Result<std::string> parse_host(std::string_view input, bool is_opaque)
{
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

// The input as the Standard reads it: each invalid UTF-8 sequence as U+FFFD, and without ASCII
// tabs and line breaks, which it never reads.
std::string readable_text(std::string_view input)
{
    std::string text = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
    std::erase_if(text, [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; });
    return text;
}

// A whole URL (not a setter's value) also leaves out leading and trailing C0 controls and spaces.
std::string_view trimmed(std::string_view text)
{
    const auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
    const auto first = std::ranges::find_if_not(text, is_c0_or_space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_c0_or_space).base();
    return first < last ? std::string_view(first, last) : std::string_view();
}

} // namespace

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

enum class UrlState {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// One run of the basic URL parser, on a new URL or (with a state override) on a setter's URL.
// Host setters are not offered, so the host state never runs under an override.
class UrlParser {
public:
    UrlParser(std::string input, Url& url, const Url* base, std::optional<UrlState> state_override)
        : input_(std::move(input)), url_(url), base_(base), override_(state_override),
          state_(state_override.value_or(UrlState::scheme_start))
    {
    }

    // The bytes of the input from the authority's start through its last "@": the user name and
    // password as read; empty when the authority has no "@" or there is no authority.
    std::pair<std::size_t, std::size_t> userinfo() const
    {
        if (!authority_start_ || !userinfo_end_) {
            return {0, 0};
        }
        return {static_cast<std::size_t>(*authority_start_), static_cast<std::size_t>(*userinfo_end_)};
    }

    Result<void> run()
    {
        const auto size = static_cast<std::ptrdiff_t>(input_.size());
        while (true) {
            auto flow = step(at(pointer_));
            if (!flow) {
                return std::unexpected(std::move(flow.error()));
            }
            if (*flow == Flow::done || pointer_ >= size) {
                return {};
            }
            ++pointer_;
        }
    }

private:
    enum class Flow { next, done };
    using Step = Result<Flow>;

    int at(std::ptrdiff_t i) const
    {
        return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[i]) : END_OF_INPUT;
    }
    std::string_view from_pointer() const
    {
        return std::string_view(input_).substr(std::min<std::size_t>(pointer_, input_.size()));
    }
    bool special() const { return url_.is_special(); }
    bool ends_host(int c) const { return c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special() && c == '\\'); }

    void start_query()
    {
        url_.query_ = "";
        state_ = UrlState::query;
    }
    void start_fragment()
    {
        url_.fragment_ = "";
        state_ = UrlState::fragment;
    }
    void copy_authority_from_base()
    {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }
    void shorten_path()
    {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
            return;
        }
        if (!path.empty()) {
            path.pop_back();
        }
    }

    Step step(int c)
    {
        switch (state_) {
        case UrlState::scheme_start: return scheme_start(c);
        case UrlState::scheme: return scheme(c);
        case UrlState::no_scheme: return no_scheme(c);
        case UrlState::special_relative_or_authority:
            if (c == '/' && at(pointer_ + 1) == '/') {
                state_ = UrlState::special_authority_ignore_slashes;
                ++pointer_;
            } else {
                state_ = UrlState::relative;
                --pointer_;
            }
            return Flow::next;
        case UrlState::path_or_authority:
            if (c == '/') {
                state_ = UrlState::authority;
            } else {
                state_ = UrlState::path;
                --pointer_;
            }
            return Flow::next;
        case UrlState::relative: return relative(c);
        case UrlState::relative_slash: return relative_slash(c);
        case UrlState::special_authority_slashes:
            state_ = UrlState::special_authority_ignore_slashes;
            if (c == '/' && at(pointer_ + 1) == '/') {
                ++pointer_;
            } else {
                --pointer_;
            }
            return Flow::next;
        case UrlState::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state_ = UrlState::authority;
                --pointer_;
            }
            return Flow::next;
        case UrlState::authority: return authority(c);
        case UrlState::host: return host(c);
        case UrlState::port: return port(c);
        case UrlState::file: return file(c);
        case UrlState::file_slash: return file_slash(c);
        case UrlState::file_host: return file_host(c);
        case UrlState::path_start: return path_start(c);
        case UrlState::path: return path(c);
        case UrlState::opaque_path: return opaque_path(c);
        case UrlState::query: return query(c);
        case UrlState::fragment:
            if (c != END_OF_INPUT) {
                percent_encode(*url_.fragment_, c, EncodeSet::fragment);
            }
            return Flow::next;
        }
        return Flow::next;
    }

    Step scheme_start(int c)
    {
        if (is_alpha(c)) {
            buffer_ += to_lower(c);
            state_ = UrlState::scheme;
        } else if (!override_) {
            state_ = UrlState::no_scheme;
            --pointer_;
        } else {
            return fail("invalid scheme");
        }
        return Flow::next;
    }

    Step scheme(int c)
    {
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += to_lower(c);
            return Flow::next;
        }
        if (c != ':') {
            if (override_) {
                return fail("invalid scheme");
            }
            // No scheme after all: read the input again as a relative URL.
            buffer_.clear();
            state_ = UrlState::no_scheme;
            pointer_ = -1;
            return Flow::next;
        }
        if (override_) {
            if (special() != is_special_scheme(buffer_)) {
                return fail(special() ? "cannot change a special scheme to a non-special one"
                                      : "cannot change a non-special scheme to a special one");
            }
            if ((url_.includes_credentials() || url_.port_) && buffer_ == "file") {
                return fail("a URL with credentials or a port cannot become a file URL");
            }
            if (url_.scheme_ == "file" && url_.host_ == "") {
                return fail("a file URL without host cannot change its scheme");
            }
        }
        url_.scheme_ = std::exchange(buffer_, {});
        if (override_) {
            if (url_.port_ == default_port(url_.scheme_)) {
                url_.port_.reset();
            }
            return Flow::done;
        }
        if (url_.scheme_ == "file") {
            state_ = UrlState::file;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = UrlState::special_relative_or_authority;
        } else if (special()) {
            state_ = UrlState::special_authority_slashes;
        } else if (at(pointer_ + 1) == '/') {
            state_ = UrlState::path_or_authority;
            ++pointer_;
        } else {
            url_.opaque_path_ = "";
            state_ = UrlState::opaque_path;
        }
        return Flow::next;
    }

    Step no_scheme(int c)
    {
        if (!base_) {
            return fail("relative URL without a base");
        }
        if (base_->opaque_path_ && c != '#') {
            return fail("relative URL against a base URL with an opaque path");
        }
        if (base_->opaque_path_) {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = base_->opaque_path_;
            url_.query_ = base_->query_;
            start_fragment();
        } else {
            state_ = base_->scheme_ == "file" ? UrlState::file : UrlState::relative;
            --pointer_;
        }
        return Flow::next;
    }

    Step relative(int c)
    {
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
            state_ = UrlState::relative_slash;
            return Flow::next;
        }
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != END_OF_INPUT) {
            url_.query_.reset();
            shorten_path();
            state_ = UrlState::path;
            --pointer_;
        }
        return Flow::next;
    }

    Step relative_slash(int c)
    {
        if (special() && (c == '/' || c == '\\')) {
            state_ = UrlState::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = UrlState::authority;
        } else {
            copy_authority_from_base();
            state_ = UrlState::path;
            --pointer_;
        }
        return Flow::next;
    }

    Step authority(int c)
    {
        if (!authority_start_) {
            authority_start_ = pointer_;
        }
        if (c == '@') {
            userinfo_end_ = pointer_ + 1;
            // Only the last "@" ends the credentials; earlier ones belong to them.
            if (at_sign_seen_) {
                buffer_.insert(0, "%40");
            }
            at_sign_seen_ = true;
            for (const char ch : buffer_) {
                if (ch == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                percent_encode(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                               EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_host(c)) {
            if (at_sign_seen_ && buffer_.empty()) {
                return fail("missing host");
            }
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = UrlState::host;
        } else {
            buffer_ += static_cast<char>(c);
        }
        return Flow::next;
    }

    Step host(int c)
    {
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) {
                return fail("missing host");
            }
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) {
                return std::unexpected(std::move(parsed.error()));
            }
            url_.host_ = std::move(*parsed);
            buffer_.clear();
            state_ = UrlState::port;
        } else if (ends_host(c)) {
            --pointer_;
            if (special() && buffer_.empty()) {
                return fail("missing host");
            }
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) {
                return std::unexpected(std::move(parsed.error()));
            }
            url_.host_ = std::move(*parsed);
            buffer_.clear();
            state_ = UrlState::path_start;
        } else {
            if (c == '[') {
                inside_brackets_ = true;
            } else if (c == ']') {
                inside_brackets_ = false;
            }
            buffer_ += static_cast<char>(c);
        }
        return Flow::next;
    }

    Step port(int c)
    {
        if (is_digit(c)) {
            buffer_ += static_cast<char>(c);
            return Flow::next;
        }
        if (!ends_host(c) && !override_) {
            return fail("invalid port number");
        }
        if (!buffer_.empty()) {
            unsigned value = 0;
            for (const char digit : buffer_) {
                value = std::min(value * 10 + (digit - '0'), 100000u);
            }
            if (value > 65535) {
                return fail("port number out of range");
            }
            const auto number = static_cast<std::uint16_t>(value);
            url_.port_ = number == default_port(url_.scheme_) ? std::nullopt : std::optional(number);
            buffer_.clear();
            if (override_) {
                return Flow::done;
            }
        }
        if (override_) {
            return fail("invalid port number");
        }
        state_ = UrlState::path_start;
        --pointer_;
        return Flow::next;
    }

    Step file(int c)
    {
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c == '/' || c == '\\') {
            state_ = UrlState::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
                start_query();
            } else if (c == '#') {
                start_fragment();
            } else if (c != END_OF_INPUT) {
                url_.query_.reset();
                if (starts_with_windows_drive_letter(from_pointer())) {
                    url_.path_.clear();
                } else {
                    shorten_path();
                }
                state_ = UrlState::path;
                --pointer_;
            }
        } else {
            state_ = UrlState::path;
            --pointer_;
        }
        return Flow::next;
    }

    Step file_slash(int c)
    {
        if (c == '/' || c == '\\') {
            state_ = UrlState::file_host;
            return Flow::next;
        }
        if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty()
                && is_normalized_windows_drive_letter(base_->path_[0])) {
                url_.path_.push_back(base_->path_[0]);
            }
        }
        state_ = UrlState::path;
        --pointer_;
        return Flow::next;
    }

    Step file_host(int c)
    {
        if (c != END_OF_INPUT && c != '/' && c != '\\' && c != '?' && c != '#') {
            buffer_ += static_cast<char>(c);
            return Flow::next;
        }
        --pointer_;
        if (!override_ && is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the path's first segment; the buffer carries it there.
            state_ = UrlState::path;
            return Flow::next;
        }
        if (buffer_.empty()) {
            url_.host_ = "";
        } else {
            auto parsed = parse_host(buffer_, false);
            if (!parsed) {
                return std::unexpected(std::move(parsed.error()));
            }
            url_.host_ = *parsed == "localhost" ? std::string() : std::move(*parsed);
            buffer_.clear();
        }
        if (override_) {
            return Flow::done;
        }
        state_ = UrlState::path_start;
        return Flow::next;
    }

    Step path_start(int c)
    {
        if (special()) {
            state_ = UrlState::path;
            if (c != '/' && c != '\\') {
                --pointer_;
            }
        } else if (!override_ && c == '?') {
            start_query();
        } else if (!override_ && c == '#') {
            start_fragment();
        } else if (c != END_OF_INPUT) {
            state_ = UrlState::path;
            if (c != '/') {
                --pointer_;
            }
        } else if (override_ && !url_.host_) {
            url_.path_.emplace_back();
        }
        return Flow::next;
    }

    Step path(int c)
    {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c != END_OF_INPUT && !slash && (override_ || (c != '?' && c != '#'))) {
            percent_encode(buffer_, c, EncodeSet::path);
            return Flow::next;
        }
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) {
                url_.path_.emplace_back();
            }
        } else if (is_single_dot_segment(buffer_)) {
            if (!slash) {
                url_.path_.emplace_back();
            }
        } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
                buffer_[1] = ':';
            }
            url_.path_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        }
        return Flow::next;
    }

    Step opaque_path(int c)
    {
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c == ' ') {
            // A space just before the query or fragment is encoded so that it survives their removal.
            const int next = at(pointer_ + 1);
            *url_.opaque_path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != END_OF_INPUT) {
            percent_encode(*url_.opaque_path_, c, EncodeSet::c0_control);
        }
        return Flow::next;
    }

    Step query(int c)
    {
        if (c == END_OF_INPUT || (!override_ && c == '#')) {
            const EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
            for (const char ch : buffer_) {
                percent_encode(*url_.query_, static_cast<unsigned char>(ch), set);
            }
            buffer_.clear();
            if (c == '#') {
                start_fragment();
            }
        } else {
            buffer_ += static_cast<char>(c);
        }
        return Flow::next;
    }

    std::string input_;
    Url& url_;
    const Url* base_;
    std::optional<UrlState> override_;
    UrlState state_;
    std::ptrdiff_t pointer_ = 0;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    std::optional<std::ptrdiff_t> authority_start_;
    std::optional<std::ptrdiff_t> userinfo_end_;
};

namespace {

// Runs the parser over a copy of `url` so that a refused change leaves the original untouched.
Result<void> run_setter(Url& url, std::string_view value, UrlState state, const auto& prepare)
{
    Url copy = url;
    prepare(copy);
    auto result = UrlParser(readable_text(value), copy, nullptr, state).run();
    if (result) {
        url = std::move(copy);
    }
    return result;
}

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

Result<Url> Url::parse(std::string_view input)
{
    Url url;
    if (auto parsed = UrlParser(std::string(trimmed(readable_text(input))), url, nullptr, std::nullopt).run();
        !parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return url;
}

Result<Url> Url::parse(std::string_view input, const Url& base)
{
    Url url;
    if (auto parsed = UrlParser(std::string(trimmed(readable_text(input))), url, &base, std::nullopt).run();
        !parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return url;
}

Result<UrlUserinfo> Url::locate_userinfo(std::string_view input)
{
    UrlUserinfo found{.text = readable_text(input)};
    const std::string_view url_text = trimmed(found.text);
    Url url;
    UrlParser parser{std::string(url_text), url, nullptr, std::nullopt};
    if (auto parsed = parser.run(); !parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    const auto [begin, end] = parser.userinfo();
    const auto offset = static_cast<std::size_t>(url_text.data() - found.text.data());
    if (begin != end) {
        found.begin = offset + begin;
        found.end = offset + end;
    }
    return found;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

bool Url::cannot_have_credentials_or_port() const
{
    return !host_ || host_->empty() || scheme_ == "file";
}

std::string Url::href() const
{
    std::string out = protocol();
    if (host_) {
        out += "//";
        if (includes_credentials()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Keeps "/.//x" from reading back as a host.
        out += "/.";
    }
    out += pathname();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::origin() const
{
    if (scheme_ == "blob") {
        const auto inner = Url::parse(pathname());
        return inner && (inner->scheme_ == "http" || inner->scheme_ == "https") ? inner->origin() : "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        return scheme_ + "://" + host();
    }
    return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const
{
    if (!host_) {
        return {};
    }
    return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const
{
    if (opaque_path_) {
        return *opaque_path_;
    }
    std::string out;
    for (const std::string& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

Result<void> Url::set_protocol(std::string_view value)
{
    return run_setter(*this, std::string(value) + ":", UrlState::scheme_start, [](Url&) {});
}

Result<void> Url::set_port(std::string_view value)
{
    if (cannot_have_credentials_or_port()) {
        return fail("URL cannot have a port");
    }
    if (value.empty()) {
        port_.reset();
        return {};
    }
    return run_setter(*this, value, UrlState::port, [](Url&) {});
}

Result<void> Url::set_pathname(std::string_view value)
{
    if (opaque_path_) {
        return fail("URL has an opaque path");
    }
    return run_setter(*this, value, UrlState::path_start, [](Url& url) { url.path_.clear(); });
}

void Url::set_search(std::string_view value)
{
    if (value.empty()) {
        query_.reset();
        return;
    }
    if (value.starts_with('?')) {
        value.remove_prefix(1);
    }
    (void)run_setter(*this, value, UrlState::query, [](Url& url) { url.query_ = ""; });
}

std::string url_without_credentials(std::string_view input)
{
    // A URL loses exactly the bytes the parser reads as its user name and password.
    if (const auto found = Url::locate_userinfo(input)) {
        if (found->begin == found->end) {
            return std::string(input);
        }
        return found->text.substr(0, found->begin) + found->text.substr(found->end);
    }
    // Text that does not parse is scanned for an authority with an "@" as a special or a
    // non-special URL would have one, in its characters as the parser would read them.
    const std::string cleaned = readable_text(input);
    const std::string_view text = cleaned;
    // Leading C0 controls and spaces are no part of the URL; then the scheme and its ":".
    std::size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= 0x20) {
        ++at;
    }
    const std::size_t scheme_start = at;
    if (at == text.size() || !is_alpha(text[at])) {
        return std::string(input);
    }
    while (at < text.size() && (is_alpha(text[at]) || is_digit(text[at]) || text[at] == '+' || text[at] == '-' ||
                                text[at] == '.')) {
        ++at;
    }
    if (at == text.size() || text[at] != ':') {
        return std::string(input);
    }
    std::string scheme;
    std::ranges::transform(text.substr(scheme_start, at - scheme_start), std::back_inserter(scheme), to_lower);
    ++at;
    // A special scheme takes its authority after any run of slashes and backslashes (even none);
    // another scheme has one only after "//".
    const bool special = is_special_scheme(scheme) && scheme != "file";
    if (special) {
        while (at < text.size() && (text[at] == '/' || text[at] == '\\')) {
            ++at;
        }
    } else if (text.substr(at, 2) == "//") {
        at += 2;
    } else {
        return std::string(input);
    }
    const std::string_view ends = special ? std::string_view("/\\?#") : std::string_view("/?#");
    const std::size_t authority_end = std::min(text.find_first_of(ends, at), text.size());
    const std::size_t last_at = text.substr(at, authority_end - at).rfind('@');
    if (last_at == std::string_view::npos) {
        return std::string(input);
    }
    return std::string(text.substr(0, at)) + std::string(text.substr(at + last_at + 1));
}

std::string text_without_url_credentials(std::string_view text)
{
    std::string shown;
    std::size_t copied = 0;
    for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark)) {
        const std::size_t start = mark + 3;
        const std::size_t end = std::min(text.find_first_of("/\\?#'\" \t\r\n", start), text.size());
        const std::size_t last_at = text.substr(start, end - start).rfind('@');
        if (last_at != std::string_view::npos) {
            shown += text.substr(copied, start - copied);
            copied = start + last_at + 1;
        }
        mark = end;
    }
    shown += text.substr(copied);
    return shown;
}

void Url::set_hash(std::string_view value)
{
    if (value.empty()) {
        fragment_.reset();
        return;
    }
    if (value.starts_with('#')) {
        value.remove_prefix(1);
    }
    (void)run_setter(*this, value, UrlState::fragment, [](Url& url) { url.fragment_ = ""; });
}

std::string_view without_trailing_slashes(std::string_view base_url)
{
    while (base_url.ends_with('/')) {
        base_url.remove_suffix(1);
    }
    return base_url;
}

} // namespace korvex
