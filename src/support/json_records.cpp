#include "support/json_records.hpp"

#include "support/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

namespace korvex {

namespace {

std::unexpected<Error> json_error(std::string message) { return std::unexpected(Error(std::move(message))); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// nlohmann's parser refuses a number beyond the range of a double ("1e400") outright, though it
// is well-formed JSON that a skipped member may hold. Such numbers are blanked in a copy of the
// text ("0" and spaces, so every position stays) and handed to readers as the number written.
class NumberOverflows {
public:
    struct Number {
        std::string_view text;  // as written
        std::size_t offset;     // of its first byte
    };

    explicit NumberOverflows(std::string_view text);
    // The text to parse: the original unless a number had to be blanked.
    std::string_view text() const { return patched_.empty() ? original_ : std::string_view(patched_); }
    // Called for every number event in document order: the number as written when it was blanked.
    std::optional<Number> next_number();

private:
    std::string_view original_;
    std::string patched_;
    std::vector<std::pair<std::size_t, Number>> blanked_;  // ordinal among the numbers, number
    std::size_t numbers_seen_ = 0;
    std::size_t next_blanked_ = 0;
};

NumberOverflows::NumberOverflows(std::string_view text) : original_(text)
{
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
            if (patched_.empty())
                patched_.assign(text);
            patched_.replace(at, number.size(), "0" + std::string(number.size() - 1, ' '));
            blanked_.push_back({numbers_seen_, Number{number, at}});
        }
        ++numbers_seen_;
        at = end;
    }
    numbers_seen_ = 0;
}

std::optional<NumberOverflows::Number> NumberOverflows::next_number()
{
    const std::size_t ordinal = numbers_seen_++;
    if (next_blanked_ < blanked_.size() && blanked_[next_blanked_].first == ordinal)
        return blanked_[next_blanked_++].second;
    return std::nullopt;
}

// An iterator over the text that records how far nlohmann's lexer has read, so that an error
// raised by a reader can name the line and column where reading stopped.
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

// Runs nlohmann's parser and hands each event to the reader of the value it belongs to. A
// value read by JsonSkipper is skipped by counting its depth; only containers that a reader
// looks into take a frame.
class EventDriver {
public:
    EventDriver(JsonValueReader& root, std::string_view input, const char* const* furthest, NumberOverflows& numbers)
        : input_(input), furthest_(furthest), numbers_(numbers), next_(&root)
    {
    }

    // The first failure, with its position: the reader's, or the parser's.
    std::optional<Error> failure;

    bool null() { return scalar([](JsonValueReader& r) { return r.null(); }); }
    bool boolean(bool value) { return scalar([value](JsonValueReader& r) { return r.boolean(value); }); }
    bool number_integer(std::int64_t value)
    {
        // nlohmann reports only numbers written with a minus sign as signed, "-0" among them.
        if (auto blanked = numbers_.next_number())
            return overflowing(*blanked);
        return number([value](JsonValueReader& r) { return r.integer(value); });
    }
    bool number_unsigned(std::uint64_t value)
    {
        if (auto blanked = numbers_.next_number())
            return overflowing(*blanked);
        return number([value](JsonValueReader& r) { return r.unsigned_integer(value); });
    }
    bool number_float(double value, const std::string& raw)
    {
        if (auto blanked = numbers_.next_number())
            return overflowing(*blanked);
        return number([value, &raw](JsonValueReader& r) { return r.floating(value, raw); });
    }
    bool string(std::string& value) { return scalar([&value](JsonValueReader& r) { return r.string(value); }); }
    bool binary(nlohmann::json::binary_t&) { return refuse(Error("binary values are not JSON")); }

    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& name)
    {
        if (skip_depth_ > 0)
            return true;
        auto reader = stack_.back().reader->member(name);
        if (!reader)
            return refuse(std::move(reader).error());
        next_ = *reader;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: why"
        // (or "[json.exception.out_of_range.406] why"); keep the reason and name the position the
        // way every other error does.
        std::string_view reason = error.what();
        if (const auto end = reason.find("] "); reason.starts_with('[') && end != std::string_view::npos)
            reason.remove_prefix(end + 2);
        if (const auto colon = reason.find(": "); reason.starts_with("parse error") && colon != std::string_view::npos)
            reason.remove_prefix(colon + 2);
        // The reason may quote the offending bytes, which need not be UTF-8.
        return refuse(Error(utf8_lossy(reason)));
    }

    // Fails at the furthest position read, unless a failure is known already.
    void fail_here(std::string reason) { refuse(Error(std::move(reason))); }

private:
    struct Frame {
        JsonValueReader* reader;
        bool is_array;
    };

    std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - input_.data()); }

    // A number is read with one character of look-ahead unless it ends the text; its errors
    // name the position right after its last digit.
    template <class Event>
    bool number(Event event)
    {
        const std::size_t end = consumed();
        const bool looked_ahead = end > 0 && !is_digit(input_[end - 1]);
        value_end_ = looked_ahead ? end - 1 : end;
        const bool ok = scalar(event);
        value_end_.reset();
        return ok;
    }

    // A number beyond a double's range, blanked before parsing: read as the float it is written as.
    bool overflowing(const NumberOverflows::Number& blanked)
    {
        const double value = blanked.text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
        const std::string_view raw = blanked.text;
        value_end_ = blanked.offset + blanked.text.size();
        const bool ok = scalar([value, raw](JsonValueReader& r) { return r.floating(value, raw); });
        value_end_.reset();
        return ok;
    }

    // The reader of the value that starts now.
    Result<JsonValueReader*> value_reader()
    {
        if (!stack_.empty() && stack_.back().is_array)
            return stack_.back().reader->element();
        return next_;
    }

    static bool is_skipper(const JsonValueReader* reader) { return reader == &JsonSkipper::instance(); }

    template <class Event>
    bool scalar(Event event)
    {
        if (skip_depth_ > 0)
            return true;
        auto reader = value_reader();
        if (!reader)
            return refuse(std::move(reader).error());
        if (is_skipper(*reader))
            return true;
        auto done = event(**reader);
        return done ? true : refuse(std::move(done).error());
    }

    bool open(bool is_array)
    {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        auto reader = value_reader();
        if (!reader)
            return refuse(std::move(reader).error());
        if (is_skipper(*reader)) {
            skip_depth_ = 1;
            return true;
        }
        auto begun = is_array ? (*reader)->begin_array() : (*reader)->begin_object();
        if (!begun)
            return refuse(std::move(begun).error());
        stack_.push_back({*reader, is_array});
        return true;
    }

    bool close()
    {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        const Frame frame = stack_.back();
        stack_.pop_back();
        auto ended = frame.is_array ? frame.reader->end_array() : frame.reader->end_object();
        return ended ? true : refuse(std::move(ended).error());
    }

    // Keeps the first failure, naming where reading stopped.
    bool refuse(const Error& error)
    {
        if (failure)
            return false;
        const std::size_t position = value_end_.value_or(consumed());
        const std::string_view read = input_.substr(0, position);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
        const std::size_t newline = read.rfind('\n');
        const std::size_t column = newline == std::string_view::npos ? position : position - newline - 1;
        failure = Error(error.message() + " at line " + std::to_string(line) + " column " + std::to_string(column));
        return false;
    }

    std::string_view input_;
    const char* const* furthest_;
    NumberOverflows& numbers_;
    std::vector<Frame> stack_;           // containers whose reader looks into them, innermost last
    std::size_t skip_depth_ = 0;         // open containers of the value being skipped
    JsonValueReader* next_;              // reader of the value after the last key
    std::optional<std::size_t> value_end_;  // where the number being handed over ends
};

} // namespace

// --- JsonValueReader defaults: serde-like type errors ---

std::unexpected<Error> JsonValueReader::invalid_type(std::string_view found) const
{
    std::string message = "invalid type: ";
    message.append(found).append(", expected ").append(expecting());
    return json_error(std::move(message));
}

Result<void> JsonValueReader::null() { return invalid_type("null"); }
Result<void> JsonValueReader::boolean(bool value)
{
    return invalid_type(value ? "boolean `true`" : "boolean `false`");
}
Result<void> JsonValueReader::integer(std::int64_t value)
{
    // "-0" is no integer a record could hold: it shows as the floating-point zero it means.
    return invalid_type(value == 0 ? "floating point `-0.0`" : "integer `" + std::to_string(value) + "`");
}
Result<void> JsonValueReader::unsigned_integer(std::uint64_t value)
{
    return invalid_type("integer `" + std::to_string(value) + "`");
}
Result<void> JsonValueReader::floating(double, std::string_view raw)
{
    return invalid_type("floating point `" + std::string(raw) + "`");
}
Result<void> JsonValueReader::string(std::string_view value) { return invalid_type("string " + quote_text(value)); }
Result<void> JsonValueReader::begin_object() { return invalid_type("map"); }
Result<JsonValueReader*> JsonValueReader::member(std::string_view) { return invalid_type("map"); }
Result<void> JsonValueReader::end_object() { return {}; }
Result<void> JsonValueReader::begin_array() { return invalid_type("sequence"); }
Result<JsonValueReader*> JsonValueReader::element() { return invalid_type("sequence"); }
Result<void> JsonValueReader::end_array() { return {}; }

Result<void> read_json(std::string_view text, JsonValueReader& reader)
{
    NumberOverflows numbers(text);
    const std::string_view parsed = numbers.text();
    const char* furthest = parsed.data();
    EventDriver driver(reader, parsed, &furthest, numbers);
    if (parsed.starts_with("\xEF\xBB\xBF")) {
        // nlohmann skips a byte-order mark; a JSON text allows only white space around the value.
        furthest = parsed.data() + 1;
        driver.fail_here("expected value");
    } else if (!nlohmann::json::sax_parse(TrackingIterator(parsed.data(), &furthest),
                                          TrackingIterator(parsed.data() + parsed.size(), &furthest), &driver)) {
        driver.fail_here("invalid JSON");  // kept only when no event has said why
    } else if (const auto nul = parsed.find('\0'); nul != std::string_view::npos) {
        // nlohmann takes a NUL byte for the end of its input; a JSON text holds none, so whatever
        // follows one is trailing text.
        furthest = parsed.data() + nul + 1;
        driver.fail_here("trailing characters");
    }
    if (driver.failure)
        return std::unexpected(std::move(*driver.failure));
    return {};
}

Result<nlohmann::json> parse_json_document(std::string_view text)
{
    nlohmann::json document;
    JsonValueBuilder builder;
    if (auto read = read_json(text, builder.bind(document)); !read)
        return std::unexpected(std::move(read).error());
    return document;
}

const nlohmann::json* find_json_pointer(const nlohmann::json& root, std::string_view pointer)
{
    // nlohmann reports a malformed pointer or a bad array index by exception.
    try {
        const nlohmann::json::json_pointer parsed{std::string(pointer)};
        return root.contains(parsed) ? &root.at(parsed) : nullptr;
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

JsonSkipper& JsonSkipper::instance()
{
    static JsonSkipper skipper;
    return skipper;
}

// --- Field readers ---

Result<void> TextReader::string(std::string_view value)
{
    target_->assign(value);
    return {};
}

Result<void> OptionalTextReader::null()
{
    target_->reset();
    return {};
}

Result<void> OptionalTextReader::string(std::string_view value)
{
    target_->emplace(value);
    return {};
}

Result<void> BoolReader::boolean(bool value)
{
    *target_ = value;
    return {};
}

Result<void> OptionalBoolReader::null()
{
    target_->reset();
    return {};
}

Result<void> OptionalBoolReader::boolean(bool value)
{
    *target_ = value;
    return {};
}

Result<void> U64Reader::integer(std::int64_t value)
{
    if (value == 0)
        return JsonValueReader::integer(value);
    return json_error("invalid value: integer `" + std::to_string(value) + "`, expected u64");
}

Result<void> U64Reader::unsigned_integer(std::uint64_t value)
{
    *target_ = value;
    return {};
}

Result<void> OptionalInt64Reader::null()
{
    target_->reset();
    return {};
}

Result<void> OptionalInt64Reader::integer(std::int64_t value)
{
    *target_ = value;
    return {};
}

Result<void> OptionalInt64Reader::unsigned_integer(std::uint64_t value)
{
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return json_error("invalid value: integer `" + std::to_string(value) + "`, expected i64");
    *target_ = static_cast<std::int64_t>(value);
    return {};
}

Result<void> OptionalInt64Reader::floating(double value, std::string_view raw)
{
    // An integer too large for 64 bits arrives here too: name it as the integer it is.
    if (raw.find_first_of(".eE") == std::string_view::npos)
        return json_error("invalid value: integer `" + std::string(raw) + "`, expected i64");
    return JsonValueReader::floating(value, raw);
}

JsonValueBuilder& JsonValueBuilder::bind(nlohmann::json& target)
{
    target_ = &target;
    open_.clear();
    return *this;
}

nlohmann::json* JsonValueBuilder::slot()
{
    if (open_.empty())
        return target_;
    nlohmann::json& container = *open_.back();
    if (container.is_array())
        return &container.emplace_back();
    return &container[key_];
}

Result<void> JsonValueBuilder::place(nlohmann::json value)
{
    *slot() = std::move(value);
    return {};
}

Result<void> JsonValueBuilder::begin_object()
{
    nlohmann::json* object = slot();
    *object = nlohmann::json::object();
    open_.push_back(object);
    return {};
}

Result<JsonValueReader*> JsonValueBuilder::member(std::string_view name)
{
    key_.assign(name);
    return this;
}

Result<void> JsonValueBuilder::end_object()
{
    open_.pop_back();
    return {};
}

Result<void> JsonValueBuilder::begin_array()
{
    nlohmann::json* array = slot();
    *array = nlohmann::json::array();
    open_.push_back(array);
    return {};
}

Result<void> JsonValueBuilder::end_array()
{
    open_.pop_back();
    return {};
}

Result<void> JsonArrayLengthReader::begin_array()
{
    *target_ = 0;
    return {};
}

Result<JsonValueReader*> JsonArrayLengthReader::element()
{
    ++*target_;
    return &JsonSkipper::instance();
}


// --- Records ---

std::optional<std::size_t> find_json_field(std::span<const JsonFieldName> names, std::string_view name)
{
    for (const JsonFieldName& entry : names) {
        if (entry.name == name)
            return entry.field;
    }
    return std::nullopt;
}

JsonRecordReader::JsonRecordReader(std::string_view expecting, std::span<const std::string_view> fields,
                                   std::span<const JsonFieldName> names, JsonRecordRules rules)
    : expecting_(expecting), fields_(fields), names_(names), rules_(rules)
{
}

Result<void> JsonRecordReader::begin_object()
{
    given_ = 0;
    return {};
}

Result<JsonValueReader*> JsonRecordReader::member(std::string_view name)
{
    const auto field = find_json_field(names_, name);
    if (!field)
        return &JsonSkipper::instance();
    const std::uint64_t bit = std::uint64_t{1} << *field;
    // Counted when the name is seen, so a null first value still makes a second one a duplicate.
    if (given_ & bit)
        return json_error("duplicate field `" + std::string(fields_[*field]) + "`");
    given_ |= bit;
    return &field_reader(*field);
}

Result<void> JsonRecordReader::begin_array()
{
    position_ = 0;
    return {};
}

Result<void> JsonRecordReader::end_object()
{
    if (const std::uint64_t missing = rules_.required & ~given_; missing != 0)
        return json_error("missing field `" + std::string(fields_[static_cast<std::size_t>(std::countr_zero(missing))]) + "`");
    return {};
}

std::unexpected<Error> JsonRecordReader::invalid_length(std::size_t length) const
{
    return json_error("invalid length " + std::to_string(length) + ", expected " + std::string(expecting_) + " with "
                      + std::to_string(fields_.size()) + " elements");
}

Result<JsonValueReader*> JsonRecordReader::element()
{
    if (position_ == fields_.size()) {
        if (rules_.extra_elements == JsonExtraElements::trailing_characters)
            return json_error("trailing characters");
        return invalid_length(position_ + 1);
    }
    return &field_reader(position_++);
}

Result<void> JsonRecordReader::end_array()
{
    // A positional form must reach its last required field.
    const auto minimum = static_cast<std::size_t>(std::bit_width(rules_.required));
    if (position_ < minimum)
        return invalid_length(position_);
    return {};
}

} // namespace korvex
