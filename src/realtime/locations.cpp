/*
 * Turns environment variables into the local control plane's base URL and into paths for the
 * companion's files, falling back to fixed defaults. The listen address is parsed strictly, as
 * dotted-decimal IPv4 or bracketed IPv6 with an optional numeric scope, then a colon and a decimal
 * port. Wildcard hosts are turned into loopback so the URL names a host a client can reach. If any
 * part fails to parse, both the default host and the default port stay in place. HOME and
 * AGENT_CONTROL_PLANE_STORE count only when they are valid UTF-8; the journal path takes
 * XDG_STATE_HOME and HOME as raw bytes.
 */
#include "realtime/locations.hpp"

#include "support/utf8.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace korvex {

namespace {

constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
constexpr unsigned DEFAULT_PORT = 8765;

// An unset variable gives nothing. A variable that is set but empty gives an empty view, which
// callers treat as a value.
std::optional<std::string_view> env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

// Text that is not valid UTF-8 is treated exactly like an unset variable.
std::optional<std::string_view> env_utf8(const char* name)
{
    auto value = env(name);
    if (value && !is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

// Ordinary path joining: onto the empty path the second part stands alone.
std::filesystem::path join(const std::filesystem::path& base, const char* tail)
{
    if (base.empty()) {
        return tail;
    }
    return base / tail;
}

std::optional<unsigned> parse_port(std::string_view text)
{
    unsigned port = 0;
    // Empty text is rejected up front, and so is an explicit plus sign.
    if (text.empty() || text.front() == '+') {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be digits: "80x" stops at the x and fails. "70000" passes from_chars but
    // is above 65535. Leading zeros are accepted ("0080" gives 80), and so is port 0.
    if (ec != std::errc{} || end != text.data() + text.size() || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// Strict dotted-decimal: four decimal parts, no leading zeros, each at most 255.
bool parse_ipv4(std::string_view text, in_addr& out)
{
    unsigned parts = 0;
    std::uint32_t value = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        unsigned octet = 0;
        // This rejects an empty part (as in "1..2" or a trailing dot), more than three digits, and
        // a leading zero such as "01". A single "0" is allowed.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), octet);
        if (ec != std::errc{} || end != part.data() + part.size() || octet > 255) {
            return false;
        }
        value = (value << 8) | octet;
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    // Three parts, or five or more, fail here. A fifth part would already have shifted the first
    // octet out of the 32-bit value.
    if (parts != 4) {
        return false;
    }
    // s_addr holds network byte order, hence htonl on the host-order value.
    out.s_addr = htonl(value);
    return true;
}

// The RFC 5952 canonical text. glibc's inet_ntop also writes the deprecated IPv4-compatible form
// ("::1.2.3.4"), where the canonical text keeps hexadecimal groups ("::102:304"); only IPv4-mapped
// addresses keep the dotted quad.
std::string ipv6_text(const in6_addr& address)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, text, sizeof text);
    const std::string_view written(text);
    // Text without a dot is already canonical. The dotted form is kept only for IPv4-mapped
    // addresses.
    if (written.find('.') == std::string_view::npos || IN6_IS_ADDR_V4MAPPED(&address)) {
        return std::string(written);
    }
    // Here the first twelve bytes are zero and the seventh group is not.
    const auto group = [&address](int n) {
        return static_cast<unsigned>(address.s6_addr[2 * n] << 8 | address.s6_addr[2 * n + 1]);
    };
    // The buffer is sized for the longest possible output, two four-digit groups after "::", plus
    // the terminator.
    char compatible[sizeof "::ffff:ffff"];
    std::snprintf(compatible, sizeof compatible, "::%x:%x", group(6), group(7));
    return compatible;
}

// The host text of a socket address "a.b.c.d:port" or "[v6%scope]:port", or nothing.
std::optional<std::string> listen_host(std::string_view address, unsigned& port)
{
    // Taking the last colon keeps the colons inside an IPv6 host out of the port, as in
    // "[::1]:9000".
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto parsed_port = parse_port(address.substr(colon + 1));
    if (!parsed_port) {
        return std::nullopt;
    }
    // The port is written before the host is checked. default_server_url reads it only when a host
    // comes back.
    port = *parsed_port;
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        const std::size_t percent = host.find('%');
        if (percent != std::string_view::npos) {
            // A numeric scope id is accepted and not used.
            std::string_view scope = host.substr(percent + 1);
            unsigned scope_id = 0;
            const auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), scope_id);
            // Only a decimal scope id passes, so "%eth0" fails. An empty scope fails too.
            if (scope.empty() || ec != std::errc{} || end != scope.data() + scope.size()) {
                return std::nullopt;
            }
            host = host.substr(0, percent);
        }
        in6_addr v6{};
        // inet_pton needs a null-terminated string, so the view is copied first.
        if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
            return std::nullopt;
        }
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) {
            v6 = in6addr_loopback;
        }
        return "[" + ipv6_text(v6) + "]";
    }
    in_addr v4{};
    if (!parse_ipv4(host, v4)) {
        return std::nullopt;
    }
    if (v4.s_addr == htonl(INADDR_ANY)) {
        return std::string(DEFAULT_HOST);
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text);
}

} // namespace

std::string default_server_url()
{
    unsigned port = DEFAULT_PORT;
    std::string host(DEFAULT_HOST);
    // An unset or non-UTF-8 variable keeps both defaults, and so does a value that fails to parse.
    if (auto listen = env_utf8("AGENT_CONTROL_PLANE_LISTEN")) {
        unsigned listen_port = 0;
        if (auto parsed = listen_host(*listen, listen_port)) {
            host = std::move(*parsed);
            port = listen_port;
        }
    }
    return "http://" + host + ":" + std::to_string(port);
}

std::filesystem::path home_dir()
{
    if (auto home = env_utf8("HOME")) {
        return std::filesystem::path(*home);
    }
    // The fallback is relative, so the paths built from it depend on the working directory.
    return ".";
}

std::filesystem::path control_plane_store_path()
{
    if (auto store = env_utf8("AGENT_CONTROL_PLANE_STORE")) {
        return std::filesystem::path(*store);
    }
    // With HOME=/home/u this gives /home/u/.local/state/korvex/agent-control-plane.sqlite.
    return join(home_dir(), ".local/state/korvex/agent-control-plane.sqlite");
}

std::filesystem::path default_journal_path()
{
    // The raw env is used here. A set but empty XDG_STATE_HOME joins into the relative path
    // "korvex/desktop-notifications.json".
    if (auto state = env("XDG_STATE_HOME")) {
        return join(std::filesystem::path(*state), "korvex/desktop-notifications.json");
    }
    if (auto home = env("HOME")) {
        return join(std::filesystem::path(*home), ".local/state/korvex/desktop-notifications.json");
    }
    return join(".", ".local/state/korvex/desktop-notifications.json");
}

} // namespace korvex
