#pragma once
// URLs as browsers read them (the WHATWG URL Standard): parsing, serialisation, components and
// the setters with the Standard's rules. Hosts go through IDNA (libidn2) where a browser's would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace korvex {

class UrlParser;

// Where a URL's text holds its user name and password, as the parser reads them.
struct UrlUserinfo {
    // The input as the parser reads it: each invalid UTF-8 sequence as U+FFFD, without tabs and
    // line breaks, leading and trailing C0 controls and spaces kept.
    std::string text;
    // text[begin, end) runs from the start of the authority through its last "@"; empty when the
    // URL has no "@" in an authority.
    std::size_t begin = 0;
    std::size_t end = 0;
};

class Url {
public:
    // Parses an absolute URL, or a relative one against `base`. Input that is not UTF-8 is read
    // with each invalid sequence as U+FFFD.
    static Result<Url> parse(std::string_view input);
    static Result<Url> parse(std::string_view input, const Url& base);
    // Where the parser finds the user name and password when it reads `input` as an absolute URL;
    // an error when `input` does not parse as one.
    static Result<UrlUserinfo> locate_userinfo(std::string_view input);

    // The serialisation, and the components as the Standard's URL object shows them.
    std::string href() const;
    std::string origin() const; // "null" for an opaque origin
    std::string protocol() const; // scheme and ":"
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const; // host and ":port" when a port is set
    std::string hostname() const;
    std::string port() const; // empty when no explicit port
    std::string pathname() const;
    std::string search() const; // "?query", or empty
    std::string hash() const; // "#fragment", or empty

    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    // The explicit port; a port equal to the scheme's default is never kept.
    std::optional<std::uint16_t> port_number() const { return port_; }

    // Setters with the Standard's rules. A change the Standard refuses (an invalid value, a switch
    // between special and non-special schemes, a port on a URL without host...) is an error and
    // leaves the URL unchanged. Trailing text after a valid value is ignored, as in browsers.
    Result<void> set_protocol(std::string_view value);
    Result<void> set_port(std::string_view value);
    Result<void> set_pathname(std::string_view value);
    void set_search(std::string_view value);
    void set_hash(std::string_view value);

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class UrlParser;
    Url() = default;

    bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
    bool cannot_have_credentials_or_port() const;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_; // serialised host; "" is the empty host
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_; // segments, when the path is not opaque
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The default port of a special scheme (80 for http and ws, 443 for https and wss, 21 for ftp).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The URL Standard's percent-decode: each "%" followed by two hexadecimal digits becomes that byte;
// anything else, a malformed escape included, stays as it is.
std::string percent_decode(std::string_view input);

// A base URL given as text less every trailing "/", for a path to be appended to it as text:
// "http://host:1/" and "http://host:1" then give the same request URL.
std::string_view without_trailing_slashes(std::string_view base_url);

} // namespace korvex
