/*
 * Parses URL text into a Url, writes a Url's parts back out as text, and offers setters that
 * reparse a single part. UrlParser keeps its own copy of the input, a cursor into it and a current
 * state. run feeds it one byte at a time; each state either takes the byte, switches state, or
 * moves the cursor back so that the next state reads the byte again, and it writes directly into
 * the Url's fields. Url::parse and locate_userinfo start it in the scheme-start state on trimmed
 * text. run_setter starts it on a copy of an existing Url, in the state for the part being set,
 * and keeps the copy only when the run succeeds.
 */
#include "support/url.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "support/url_code_points.hpp"
#include "support/url_host.hpp"

// The parser is the Standard's basic URL parser: one state machine over the input's bytes. Every
// character the machine branches on is ASCII, and every byte of a non-ASCII code point lies in every
// percent-encode set, so walking UTF-8 bytes gives the same result as walking code points.

namespace korvex {

using namespace url_code_points;

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // std::ranges::equal also compares lengths, so "%2e" never matches a longer or shorter string.
    return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

bool is_windows_drive_letter(std::string_view s)
{
    // Accepts both "C:" and "C|"; only the colon form counts as normalized below.
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s)
{
    // The drive letter must end the text or be followed by a separator, a query or a fragment:
    // "C:/x" and "C:" match, but "C:x" does not.
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot_segment(std::string_view s)
{
    // Percent-encoded dots count as dots, in either case: "%2E" is a single-dot segment.
    return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s)
{
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") || equals_ignoring_case(s, "%2e%2e");
}

// A whole URL (not a setter's value) also leaves out leading and trailing C0 controls and spaces.
std::string_view trimmed(std::string_view text)
{
    // Every byte up to and including 0x20 counts as a C0 control or a space.
    const auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
    const auto first = std::ranges::find_if_not(text, is_c0_or_space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_c0_or_space).base();
    // When the text is all controls or spaces, the empty view still starts at text's own data, so
    // callers that measure offsets from it get zero.
    return first < last ? std::string_view(first, last) : text.substr(0, 0);
}

} // namespace

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // An escape needs both hex digits inside the input; "%4" at the end or "%zz" is copied
        // byte for byte. Example: "a%41" decodes to "aA".
        if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

// The parser's states. Some run only for a single byte to decide where to go next.
enum class UrlState {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// One run of the basic URL parser, on a new URL or (with a state override) on a setter's URL.
// Host setters are not offered, so the host state never runs under an override.
class UrlParser {
public:
    // With no override the run starts at scheme_start; a setter starts in its own part's state,
    // and that state's code then stops early or refuses input that a full parse would accept.
    UrlParser(std::string input, Url& url, const Url* base, std::optional<UrlState> state_override)
        : input_(std::move(input)), url_(url), base_(base), override_(state_override),
          state_(state_override.value_or(UrlState::scheme_start))
    {
    }

    // The bytes of the input from the authority's start through its last "@": the user name and
    // password as read; empty when the authority has no "@" or there is no authority.
    std::pair<std::size_t, std::size_t> userinfo() const
    {
        // Both bounds are set only by the authority state, so a URL without an authority, or
        // without an "@" in it, reports the empty range.
        if (!authority_start_ || !userinfo_end_) {
            return {0, 0};
        }
        return {static_cast<std::size_t>(*authority_start_), static_cast<std::size_t>(*userinfo_end_)};
    }

    Result<void> run()
    {
        // The loop feeds END_OF_INPUT once the cursor reaches size. A state that moves the cursor
        // back at that point makes the next state see END_OF_INPUT again, so the run stops only
        // after a step at or past the end that leaves the cursor there.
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
        // Bytes come back as 0..255 through unsigned char, so a non-ASCII byte can never equal
        // END_OF_INPUT.
        return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[i]) : END_OF_INPUT;
    }
    std::string_view from_pointer() const
    {
        // The clamp turns a cursor at or past the end into an empty view.
        return std::string_view(input_).substr(std::min<std::size_t>(pointer_, input_.size()));
    }
    bool special() const { return url_.is_special(); }
    // The backslash acts as a separator only for special schemes.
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
        // For a file URL, a path made of just a normalized drive letter such as ["C:"] is kept, so
        // ".." cannot climb above the drive.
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
            // With "//" both slashes are skipped here and the authority is parsed anew; otherwise
            // the byte is read again as a path relative to the base.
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
            // A missing "//" is tolerated: the byte is read again by the ignore-slashes state.
            if (c == '/' && at(pointer_ + 1) == '/') {
                ++pointer_;
            } else {
                --pointer_;
            }
            return Flow::next;
        case UrlState::special_authority_ignore_slashes:
            // Skips any run of '/' and '\\' before the authority, then reads the first other byte
            // again as authority.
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
        // The scheme buffer is lower-cased as it grows, so "HTTP:" stores "http".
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
        // Under an override the value must be a whole scheme followed by ':', which is why
        // set_protocol appends one.
        if (c != ':') {
            if (override_) {
                return fail("invalid scheme");
            }
            // No scheme after all: read the input again as a relative URL.
            buffer_.clear();
            state_ = UrlState::no_scheme;
            // At -1, the increment in run puts the cursor back on the first byte.
            pointer_ = -1;
            return Flow::next;
        }
        if (override_) {
            if (special() != is_special_scheme(buffer_)) {
                return fail(special() ? "cannot change a special scheme to a non-special one"
                                      : "cannot change a non-special scheme to a special one");
            }
            // Each refusal leaves the URL untouched, because setters parse a copy.
            if ((url_.includes_credentials() || url_.port_) && buffer_ == "file") {
                return fail("a URL with credentials or a port cannot become a file URL");
            }
            if (url_.scheme_ == "file" && url_.host_ == "") {
                return fail("a file URL without host cannot change its scheme");
            }
        }
        url_.scheme_ = std::exchange(buffer_, {});
        if (override_) {
            // A port equal to the new scheme's default is dropped: setting "https" on a URL with
            // port 443 clears the port.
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
        // Against a base with an opaque path, only a fragment-only input such as "#x" can resolve;
        // it keeps the base's path and query.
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
        // For special schemes "//", "\\\\" and mixes of the two all lead to an authority; a
        // non-special URL needs "//".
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
            // Records where the authority text begins the first time this state runs, before any
            // byte is buffered.
            authority_start_ = pointer_;
        }
        if (c == '@') {
            // Points one past the "@", so the userinfo range includes it.
            userinfo_end_ = pointer_ + 1;
            // Only the last "@" ends the credentials; earlier ones belong to them.
            if (at_sign_seen_) {
                // The earlier "@" goes into the userinfo as "%40" ahead of the text read since it.
                // Example: "a:b@c@h" gives user "a" and password "b%40c".
                buffer_.insert(0, "%40");
            }
            at_sign_seen_ = true;
            for (const char ch : buffer_) {
                // Only the first ':' splits user from password; later ones are encoded into the
                // password.
                if (ch == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                percent_encode(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                               EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_host(c)) {
            // "user@/" names credentials with no host after them.
            if (at_sign_seen_ && buffer_.empty()) {
                return fail("missing host");
            }
            // Rewinds to just before the host's first byte, so the host state reads the buffered
            // host text again; with no "@", that is the authority's start.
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
        // A ':' inside brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) {
                return fail("missing host");
            }
            // parse_host is given true as its flag for non-special URLs only; a failure there ends
            // the whole parse with its error.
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
        // Under an override, trailing non-digits end the value instead of failing: setting the
        // port to "8080abc" gives 8080.
        if (!ends_host(c) && !override_) {
            return fail("invalid port number");
        }
        if (!buffer_.empty()) {
            unsigned value = 0;
            for (const char digit : buffer_) {
                // The clamp at 100000 keeps long digit strings from overflowing while staying
                // above 65535, so "99999999999" fails as out of range.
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
        // Reached with an empty buffer, meaning the setter's value did not start with a digit.
        if (override_) {
            return fail("invalid port number");
        }
        state_ = UrlState::path_start;
        --pointer_;
        return Flow::next;
    }

    Step file(int c)
    {
        // The host is set to empty up front; the branches below replace it with the base's host or
        // one read from the input.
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
                // A path starting with its own drive letter throws away the base's path instead of
                // shortening it.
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
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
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
        // The cursor has already moved back onto the separator, which the path state will read
        // next.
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
            // A leading slash is taken here; any other byte is read again as the first byte of a
            // segment.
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
        // Under an override, '?' and '#' are ordinary path bytes, because a setter's value has no
        // query or fragment.
        if (c != END_OF_INPUT && !slash && (override_ || (c != '?' && c != '#'))) {
            percent_encode(buffer_, c, EncodeSet::path);
            return Flow::next;
        }
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // Only the last segment closes the path with an empty segment: "/a/b/.." gives [a,
            // ""], shown as "/a/".
            if (!slash) {
                url_.path_.emplace_back();
            }
        } else if (is_single_dot_segment(buffer_)) {
            if (!slash) {
                url_.path_.emplace_back();
            }
        } else {
            // A "C|" drive letter is normalized to "C:" only when it is the first segment of a
            // file path.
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
            // Only the C0-control set is encoded; other bytes stay as they are in an opaque path.
            percent_encode(*url_.opaque_path_, c, EncodeSet::c0_control);
        }
        return Flow::next;
    }

    Step query(int c)
    {
        // The query is buffered raw and encoded in one pass at its end, with the encode set chosen
        // by whether the scheme is special.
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

    // The parser's own copy of the text, so the views taken from it stay valid for the whole run.
    std::string input_;
    Url& url_;
    const Url* base_;
    std::optional<UrlState> override_;
    UrlState state_;
    // The index of the current byte; states step it back by one, or set it to -1, so that the
    // increment in run lands on the byte to read next.
    std::ptrdiff_t pointer_ = 0;
    // Holds the scheme, the authority, a host, a port or a path segment while it is being read;
    // each state clears it when it hands its part over.
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    // Offsets into input_, kept for userinfo() after the run.
    std::optional<std::ptrdiff_t> authority_start_;
    std::optional<std::ptrdiff_t> userinfo_end_;
};

namespace {

// Runs the parser over a copy of `url` so that a refused change leaves the original untouched.
Result<void> run_setter(Url& url, std::string_view value, UrlState state, const auto& prepare)
{
    // prepare clears the part being replaced before the parse appends to it.
    Url copy = url;
    prepare(copy);
    // No base is given, so only a state override reaches the parser from here.
    auto result = UrlParser(readable_text(value), copy, nullptr, state).run();
    if (result) {
        url = std::move(copy);
    }
    return result;
}

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    // Schemes not listed, "file" among them, have no default port.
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
    // Leading and trailing controls and spaces are removed only for whole URLs, not for setter
    // values.
    if (auto parsed = UrlParser(std::string(trimmed(readable_text(input))), url, nullptr, std::nullopt).run(); !parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return url;
}

Result<Url> Url::parse(std::string_view input, const Url& base)
{
    Url url;
    if (auto parsed = UrlParser(std::string(trimmed(readable_text(input))), url, &base, std::nullopt).run(); !parsed) {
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
    // The parser's offsets count from the trimmed text; adding how far its start lies into
    // found.text gives offsets into found.text. When no userinfo is found, begin and end keep
    // their defaults.
    const auto offset = static_cast<std::size_t>(url_text.data() - found.text.data());
    if (begin != end) {
        found.begin = offset + begin;
        found.end = offset + end;
    }
    return found;
}

bool Url::is_special() const
{
    return is_special_scheme(scheme_);
}

bool Url::cannot_have_credentials_or_port() const
{
    // No host, an empty host, or a file URL all rule out a user, a password and a port.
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
        // A blob URL takes the origin of the URL in its path, but only an http or https one; any
        // other gives "null".
        const auto inner = Url::parse(pathname());
        return inner && (inner->scheme_ == "http" || inner->scheme_ == "https") ? inner->origin() : "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        // host() includes a non-default port, so the origin includes it too.
        return scheme_ + "://" + host();
    }
    return "null";
}

std::string Url::protocol() const
{
    return scheme_ + ":";
}

std::string Url::host() const
{
    if (!host_) {
        return {};
    }
    // A default port was dropped when it was parsed, so it never shows here.
    return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::hostname() const
{
    return host_.value_or(std::string());
}

std::string Url::port() const
{
    return port_ ? std::to_string(*port_) : std::string();
}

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

std::string Url::search() const
{
    // An empty query that exists and a missing query both give the empty string here, while href
    // still prints the '?' for the empty one.
    return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const
{
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

Result<void> Url::set_protocol(std::string_view value)
{
    // The ':' lets the scheme state see the end of the scheme; "https" is parsed as "https:".
    return run_setter(*this, std::string(value) + ":", UrlState::scheme_start, [](Url&) {});
}

Result<void> Url::set_port(std::string_view value)
{
    if (cannot_have_credentials_or_port()) {
        return fail("URL cannot have a port");
    }
    // An empty value removes the port without running the parser.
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
    // The old path is discarded, so the value replaces the whole path instead of being resolved
    // against it.
    return run_setter(*this, value, UrlState::path_start, [](Url& url) { url.path_.clear(); });
}

void Url::set_search(std::string_view value)
{
    // An empty value removes the query altogether; "?" alone leaves an empty query.
    if (value.empty()) {
        query_.reset();
        return;
    }
    if (value.starts_with('?')) {
        value.remove_prefix(1);
    }
    (void)run_setter(*this, value, UrlState::query, [](Url& url) { url.query_ = ""; });
}

void Url::set_hash(std::string_view value)
{
    // An empty value removes the fragment; "#" alone leaves an empty fragment.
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
