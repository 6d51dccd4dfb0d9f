#include "support/json_records.hpp"

#include <cmath>
#include <cstdlib>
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

// Runs nlohmann's parser and hands each event to the reader of the value it belongs to.
class EventDriver {
public:
    EventDriver(JsonValueReader& root, JsonNumberOverflows& numbers) : numbers_(numbers), next_(&root) {}

    // The first failure: the reader's, or the parser's.
    std::optional<Error> failure;

    bool null() { return scalar([](JsonValueReader& r) { return r.null(); }); }
    bool boolean(bool value) { return scalar([value](JsonValueReader& r) { return r.boolean(value); }); }
    bool number_integer(std::int64_t value)
    {
        if (auto blanked = numbers_.next_number())
            return overflowing(blanked->text);
        return scalar([value](JsonValueReader& r) { return value < 0 ? r.integer(value) : r.unsigned_integer(static_cast<std::uint64_t>(value)); });
    }
    bool number_unsigned(std::uint64_t value)
    {
        if (auto blanked = numbers_.next_number())
            return overflowing(blanked->text);
        return scalar([value](JsonValueReader& r) { return r.unsigned_integer(value); });
    }
    bool number_float(double value, const std::string& raw)
    {
        if (auto blanked = numbers_.next_number())
            return overflowing(blanked->text);
        return scalar([value, &raw](JsonValueReader& r) { return r.floating(value, raw); });
    }
    bool string(std::string& value) { return scalar([&value](JsonValueReader& r) { return r.string(value); }); }
    bool binary(nlohmann::json::binary_t&) { return refuse(Error("binary values are not JSON")); }

    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& name)
    {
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
        // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
        std::string_view text = error.what();
        if (auto end = text.find("] "); !text.empty() && text.front() == '[' && end != std::string_view::npos)
            text.remove_prefix(end + 2);
        return refuse(Error(std::string(text)));
    }

private:
    struct Frame {
        JsonValueReader* reader;
        bool is_array;
    };

    bool overflowing(std::string_view raw)
    {
        const double value = raw.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
        return scalar([value, raw](JsonValueReader& r) { return r.floating(value, raw); });
    }

    // The reader of the value that starts now.
    Result<JsonValueReader*> value_reader()
    {
        if (!stack_.empty() && stack_.back().is_array)
            return stack_.back().reader->element();
        return next_;
    }

    template <class Event>
    bool scalar(Event event)
    {
        auto reader = value_reader();
        if (!reader)
            return refuse(std::move(reader).error());
        auto done = event(**reader);
        return done ? true : refuse(std::move(done).error());
    }

    bool open(bool is_array)
    {
        auto reader = value_reader();
        if (!reader)
            return refuse(std::move(reader).error());
        auto begun = is_array ? (*reader)->begin_array() : (*reader)->begin_object();
        if (!begun)
            return refuse(std::move(begun).error());
        stack_.push_back({*reader, is_array});
        return true;
    }

    bool close()
    {
        const Frame frame = stack_.back();
        stack_.pop_back();
        auto ended = frame.is_array ? frame.reader->end_array() : frame.reader->end_object();
        return ended ? true : refuse(std::move(ended).error());
    }

    bool refuse(Error error)
    {
        if (!failure)
            failure = std::move(error);
        return false;
    }

    JsonNumberOverflows& numbers_;
    std::vector<Frame> stack_;
    JsonValueReader* next_;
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
    return invalid_type("integer `" + std::to_string(value) + "`");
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

JsonNumberOverflows::JsonNumberOverflows(std::string_view text) : original_(text)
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

std::optional<JsonNumberOverflows::Number> JsonNumberOverflows::next_number()
{
    const std::size_t ordinal = numbers_seen_++;
    if (next_blanked_ < blanked_.size() && blanked_[next_blanked_].first == ordinal)
        return blanked_[next_blanked_++].second;
    return std::nullopt;
}

Result<void> read_json(std::string_view text, JsonValueReader& reader)
{
    // nlohmann skips a byte-order mark; a JSON text allows only white space around the value.
    if (text.starts_with("\xEF\xBB\xBF"))
        return json_error("syntax error at byte 1: a byte-order mark is not JSON");
    JsonNumberOverflows numbers(text);
    EventDriver driver(reader, numbers);
    const std::string_view parsed_text = numbers.text();
    const bool parsed = nlohmann::json::sax_parse(parsed_text.data(), parsed_text.data() + parsed_text.size(), &driver);
    if (!parsed || driver.failure)
        return std::unexpected(driver.failure.value_or(Error("invalid JSON")));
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

Result<JsonValueReader*> JsonValuesReader::element() { return &builder_.bind(target_->emplace_back()); }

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
                                   std::span<const JsonFieldName> names)
    : expecting_(expecting), fields_(fields), names_(names)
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

Result<JsonValueReader*> JsonRecordReader::element()
{
    if (position_ == fields_.size()) {
        return json_error("invalid length " + std::to_string(position_ + 1) + ", expected " + std::string(expecting_)
                          + " with " + std::to_string(fields_.size()) + " elements");
    }
    return &field_reader(position_++);
}

} // namespace korvex
