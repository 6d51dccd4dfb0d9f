#include "support/json_lexer.hpp"

#include "support/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace korvex {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether `text` is exactly one number by JSON's grammar.
bool is_json_number(std::string_view text)
{
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && is_digit(text[at]))
            ++at;
        return at > start;
    };
    if (at < text.size() && text[at] == '-')
        ++at;
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (!digits())
        return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits())
            return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (!digits())
            return false;
    }
    return at == text.size();
}

// A copy of `text` in which every number beyond the range of a double ("1e400") is blanked ("0"
// and spaces, so every position stays); empty when there is none.
std::string blank_overflowing_numbers(std::string_view text)
{
    std::string patched;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (in_string) {
            in_string = c != '"';
            at += c == '\\' ? 2 : 1;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++at;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && (is_digit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos))
            ++end;
        const std::string_view number = text.substr(at, end - at);
        // Only an exponent or more than 308 digits can reach beyond a double.
        const bool may_overflow = number.size() > 308 || number.find_first_of("eE") != std::string_view::npos;
        if (may_overflow && is_json_number(number) && std::isinf(std::strtod(std::string(number).c_str(), nullptr))) {
            if (patched.empty())
                patched.assign(text);
            // In place: GCC 12 warns (wrongly) of an overflow in "0" + std::string(...) at -O2.
            patched.replace(at, number.size(), number.size(), ' ');
            patched[at] = '0';
        }
        at = end;
    }
    return patched;
}

// An iterator over the text that records how far nlohmann's lexer has read, so that its syntax
// errors can name the line and column where reading stopped.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
    reference operator*() const { return *at_; }
    TrackingIterator& operator++()
    {
        *furthest_ = ++at_;
        return *this;
    }
    TrackingIterator operator++(int)
    {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

private:
    const char* at_;
    const char** furthest_;
};

// "... at line 3 column 4" for the position `position` of `text`: lines count from 1, columns
// from the line's start.
std::string at_position(std::string_view text, std::size_t position)
{
    const std::string_view read = text.substr(0, position);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t newline = read.rfind('\n');
    const std::size_t column = newline == std::string_view::npos ? position : position - newline - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Accepts every event: only the syntax error, if any, is of interest.
struct SyntaxErrorFinder {
    std::optional<std::string> reason;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: why";
        // keep the reason and name the position the way every other error does.
        std::string_view text = error.what();
        if (const auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos)
            text.remove_prefix(end + 2);
        if (const auto colon = text.find(": "); text.starts_with("parse error") && colon != std::string_view::npos)
            text.remove_prefix(colon + 2);
        // The reason may quote the offending bytes, which need not be UTF-8.
        reason = utf8_lossy(text);
        return false;
    }
};

// The words for a syntax error are nlohmann's, as they always were: the text is parsed again by
// nlohmann's lexer, which runs only for a text already known to be malformed. The events before
// the error have reached the readers already, so none of them is handed on here.
std::optional<Error> describe_syntax_error(std::string_view text)
{
    // nlohmann refuses a number beyond a double's range, which is well-formed: such numbers are
    // blanked ("0" and spaces, so every position stays).
    const std::string patched = blank_overflowing_numbers(text);
    const std::string_view parsed = patched.empty() ? text : std::string_view(patched);
    const char* furthest = parsed.data();
    SyntaxErrorFinder finder;
    if (nlohmann::json::sax_parse(TrackingIterator(parsed.data(), &furthest),
                                  TrackingIterator(parsed.data() + parsed.size(), &furthest), &finder))
        return std::nullopt;
    const std::size_t position = static_cast<std::size_t>(furthest - parsed.data());
    return Error(finder.reason.value_or("invalid JSON") + at_position(parsed, position));
}

// Which bytes of a string need a closer look: the quote, the backslash, control characters and
// everything beyond ASCII.
constexpr std::array<bool, 256> SPECIAL_IN_STRING = [] {
    std::array<bool, 256> special{};
    for (int c = 0; c < 0x20; ++c)
        special[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c)
        special[static_cast<std::size_t>(c)] = true;
    special['"'] = true;
    special['\\'] = true;
    return special;
}();

// Whether any of eight bytes is special in a string (it may also say so of a plain byte that
// follows a special one: the caller looks at each byte then).
bool any_special(std::uint64_t bytes)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t control = (bytes - ones * 0x20) & ~bytes & highs;
    return (control | has_zero(bytes ^ (ones * '"')) | has_zero(bytes ^ (ones * '\\')) | (bytes & highs)) != 0;
}

bool is_white_space(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads one JSON text strictly (RFC 8259: no comments, no trailing commas, no byte-order mark,
// UTF-8 only, no lone surrogate escapes) without recursion, and hands each event to the reader of
// the value it belongs to. A value read by JsonSkipper is skipped by counting its depth: its texts
// are checked but not decoded, and only containers that a reader looks into take a frame. Every
// event names the position right after its token, where an error it raises is reported.
class Parser {
public:
    Parser(std::string_view text, JsonValueReader& root)
        : text_(text), at_(text.data()), end_(text.data() + text.size()), next_(&root)
    {
    }

    Result<void> run()
    {
        if (text_.starts_with("\xEF\xBB\xBF")) {
            // A JSON text allows only white space around the value.
            at_ = text_.data() + 1;
            return fail(Error("expected value"));
        }
        if (!parse())
            return std::unexpected(std::move(*failure_));
        return {};
    }

private:
    struct Frame {
        JsonValueReader* reader;
        bool is_array;
    };

    std::size_t position() const { return static_cast<std::size_t>(at_ - text_.data()); }

    std::unexpected<Error> fail(const Error& error)
    {
        return std::unexpected(Error(error.message() + at_position(text_, position())));
    }

    // Keeps the first failure: a reader's, named at the current position.
    bool refuse(const Error& error)
    {
        failure_ = fail(error).error();
        return false;
    }

    bool syntax_error()
    {
        auto described = describe_syntax_error(text_);
        failure_ = described ? std::move(*described) : fail(Error("invalid JSON")).error();
        return false;
    }

    void skip_white_space()
    {
        while (at_ != end_ && is_white_space(*at_))
            ++at_;
    }

    // The whole text, one value and white space around it.
    bool parse()
    {
        // Per open container, inner last: whether it is an array (one bit per level).
        std::vector<bool> open;
    value:
        skip_white_space();
        if (at_ == end_)
            return syntax_error();
        switch (*at_) {
        case '{':
            ++at_;
            open.push_back(false);
            if (!begin(false))
                return false;
            skip_white_space();
            if (at_ != end_ && *at_ == '}') {
                ++at_;
                open.pop_back();
                if (!end())
                    return false;
                goto after_value;
            }
            goto key;
        case '[':
            ++at_;
            open.push_back(true);
            if (!begin(true))
                return false;
            skip_white_space();
            if (at_ != end_ && *at_ == ']') {
                ++at_;
                open.pop_back();
                if (!end())
                    return false;
                goto after_value;
            }
            goto value;
        case '"': {
            // In an object the value's reader is known before its text; a skipped text is not decoded.
            const bool wanted = skip_depth_ == 0 && !(in_object() && is_skipper(next_));
            std::string_view text;
            if (!scan_string(wanted, text))
                return false;
            if (!scalar([text](JsonValueReader& r) { return r.string(text); }))
                return false;
            goto after_value;
        }
        case 't':
            if (!literal("true") || !scalar([](JsonValueReader& r) { return r.boolean(true); }))
                return false;
            goto after_value;
        case 'f':
            if (!literal("false") || !scalar([](JsonValueReader& r) { return r.boolean(false); }))
                return false;
            goto after_value;
        case 'n':
            if (!literal("null") || !scalar([](JsonValueReader& r) { return r.null(); }))
                return false;
            goto after_value;
        default:
            if (!number())
                return false;
            goto after_value;
        }

    key:
        // At a member's name (white space skipped).
        if (at_ == end_ || *at_ != '"')
            return syntax_error();
        {
            std::string_view name;
            if (!scan_string(skip_depth_ == 0, name) || !key(name))
                return false;
        }
        skip_white_space();
        if (at_ == end_ || *at_ != ':')
            return syntax_error();
        ++at_;
        goto value;

    after_value:
        skip_white_space();
        if (open.empty()) {
            if (at_ == end_)
                return true;
            if (*at_ != '\0')
                return syntax_error();
            // nlohmann's lexer takes a NUL byte for the end of its input, so its words would not
            // name this: a JSON text holds no NUL, and the byte and what follows are trailing text.
            ++at_;
            return refuse(Error("trailing characters"));
        }
        if (at_ == end_)
            return syntax_error();
        if (*at_ == ',') {
            ++at_;
            if (open.back())
                goto value;
            skip_white_space();
            goto key;
        }
        if (*at_ != (open.back() ? ']' : '}'))
            return syntax_error();
        ++at_;
        open.pop_back();
        if (!end())
            return false;
        goto after_value;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return syntax_error();
        at_ += word.size();
        return true;
    }

    // A string from its opening quote; `text` is its decoded content when `wanted` (a view into
    // the input unless it holds escapes).
    bool scan_string(bool wanted, std::string_view& text)
    {
        const char* const start = ++at_;
        const char* plain = start; // first byte not yet copied, once copying
        bool copying = false;
        while (true) {
            while (end_ - at_ >= 8) {
                std::uint64_t bytes;
                std::memcpy(&bytes, at_, 8);
                if (any_special(bytes))
                    break;
                at_ += 8;
            }
            while (at_ != end_ && !SPECIAL_IN_STRING[static_cast<unsigned char>(*at_)])
                ++at_;
            if (at_ == end_)
                return syntax_error();
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                if (copying) {
                    scratch_.append(plain, at_);
                    text = scratch_;
                } else {
                    text = std::string_view(start, static_cast<std::size_t>(at_ - start));
                }
                ++at_;
                return true;
            }
            if (c < 0x20)
                return syntax_error();
            if (c >= 0x80) {
                const Utf8Char decoded = decode_utf8(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
                if (decoded.code_point == Utf8Char::INVALID)
                    return syntax_error();
                at_ += decoded.length;
                continue;
            }
            // A backslash.
            if (wanted && !copying) {
                scratch_.clear();
                copying = true;
            }
            if (copying)
                scratch_.append(plain, at_);
            if (!escape(copying))
                return false;
            plain = at_;
        }
    }

    // An escape from its backslash, appended to the scratch text when `keep`.
    bool escape(bool keep)
    {
        ++at_;
        if (at_ == end_)
            return syntax_error();
        char simple = 0;
        switch (*at_) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return syntax_error();
        }
        if (simple != 0) {
            ++at_;
            if (keep)
                scratch_ += simple;
            return true;
        }
        ++at_;
        char32_t unit = 0;
        if (!hex4(unit))
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return syntax_error();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
                return syntax_error();
            at_ += 2;
            if (!hex4(low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return syntax_error();
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (keep)
            append_utf8(scratch_, unit);
        return true;
    }

    bool hex4(char32_t& unit)
    {
        for (int i = 0; i < 4; ++i) {
            const int digit = at_ == end_ ? -1 : hex_digit(*at_);
            if (digit < 0)
                return syntax_error();
            unit = unit * 16 + static_cast<char32_t>(digit);
            ++at_;
        }
        return true;
    }

    // A number by JSON's grammar; integers within 64 bits arrive exact, others as doubles (beyond a
    // double's range: infinite) with the number as written.
    bool number()
    {
        const char* const start = at_;
        const bool negative = *at_ == '-';
        if (negative)
            ++at_;
        const auto digits = [this] {
            const char* const first = at_;
            while (at_ != end_ && is_digit(*at_))
                ++at_;
            return at_ != first;
        };
        if (at_ == end_ || !is_digit(*at_))
            return syntax_error();
        if (*at_ == '0')
            ++at_;
        else
            digits();
        bool integral = true;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (!digits())
                return syntax_error();
            integral = false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-'))
                ++at_;
            if (!digits())
                return syntax_error();
            integral = false;
        }
        const std::string_view raw(start, static_cast<std::size_t>(at_ - start));
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                if (std::from_chars(raw.data(), raw.data() + raw.size(), value).ec == std::errc{})
                    return scalar([value](JsonValueReader& r) { return r.integer(value); });
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(raw.data(), raw.data() + raw.size(), value).ec == std::errc{})
                    return scalar([value](JsonValueReader& r) { return r.unsigned_integer(value); });
            }
        }
        double value = 0;
        if (std::from_chars(raw.data(), raw.data() + raw.size(), value).ec != std::errc{})
            value = std::strtod(std::string(raw).c_str(), nullptr); // beyond a double's range or denormal
        return scalar([value, raw](JsonValueReader& r) { return r.floating(value, raw); });
    }

    static bool is_skipper(const JsonValueReader* reader) { return reader == &JsonSkipper::instance(); }

    bool in_object() const { return !stack_.empty() && !stack_.back().is_array; }

    // The reader of the value that ends (a scalar) or starts (a container) now.
    Result<JsonValueReader*> value_reader()
    {
        if (!stack_.empty() && stack_.back().is_array)
            return stack_.back().reader->element();
        return next_;
    }

    template <class Event> bool scalar(Event event)
    {
        if (skip_depth_ > 0)
            return true;
        auto reader = value_reader();
        if (!reader)
            return refuse(reader.error());
        if (is_skipper(*reader))
            return true;
        auto done = event(**reader);
        return done ? true : refuse(done.error());
    }

    bool begin(bool is_array)
    {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        auto reader = value_reader();
        if (!reader)
            return refuse(reader.error());
        if (is_skipper(*reader)) {
            skip_depth_ = 1;
            return true;
        }
        auto begun = is_array ? (*reader)->begin_array() : (*reader)->begin_object();
        if (!begun)
            return refuse(begun.error());
        stack_.push_back({*reader, is_array});
        return true;
    }

    bool key(std::string_view name)
    {
        if (skip_depth_ > 0)
            return true;
        auto reader = stack_.back().reader->member(name);
        if (!reader)
            return refuse(reader.error());
        next_ = *reader;
        return true;
    }

    bool end()
    {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        const Frame frame = stack_.back();
        stack_.pop_back();
        auto ended = frame.is_array ? frame.reader->end_array() : frame.reader->end_object();
        return ended ? true : refuse(ended.error());
    }

    std::string_view text_;
    const char* at_;
    const char* const end_;
    std::vector<Frame> stack_; // containers whose reader looks into them, innermost last
    std::size_t skip_depth_ = 0; // open containers of the value being skipped
    JsonValueReader* next_; // reader of the value after the last name
    std::string scratch_; // a text with escapes, decoded
    std::optional<Error> failure_;
};

} // namespace

Result<void> parse_json_events(std::string_view text, JsonValueReader& reader)
{
    return Parser(text, reader).run();
}

} // namespace korvex
