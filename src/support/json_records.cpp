/*
 * Implements the event readers declared in json_records.hpp. The defaults refuse each event with a
 * serde-like type error. Field readers store one scalar through a bound pointer. A builder grows
 * an nlohmann::json tree, a counter sizes an array, and the record reader tracks which fields were
 * given in a 64-bit mask. read_json drives any of them through parse_json_events, and member or
 * element hands back the reader for the next value, so events descend through a tree of readers
 * and return when each value closes.
 */
#include "support/json_records.hpp"

#include "support/json_lexer.hpp"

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

std::unexpected<Error> json_error(std::string message)
{
    return std::unexpected(Error(std::move(message)));
}

} // namespace

// --- JsonValueReader defaults: serde-like type errors ---

std::unexpected<Error> JsonValueReader::invalid_type(std::string_view found) const
{
    std::string message = "invalid type: ";
    // With expecting() "a string" and found "null" this gives "invalid type: null, expected a
    // string".
    message.append(found).append(", expected ").append(expecting());
    return json_error(std::move(message));
}

Result<void> JsonValueReader::null()
{
    return invalid_type("null");
}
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
Result<void> JsonValueReader::string(std::string_view value)
{
    return invalid_type("string " + quote_text(value));
}
Result<void> JsonValueReader::begin_object()
{
    return invalid_type("map");
}
Result<JsonValueReader*> JsonValueReader::member(std::string_view)
{
    return invalid_type("map");
}
// There is nothing to refuse at a close: a reader that accepted begin_object also accepts its end.
Result<void> JsonValueReader::end_object()
{
    return {};
}
Result<void> JsonValueReader::begin_array()
{
    return invalid_type("sequence");
}
Result<JsonValueReader*> JsonValueReader::element()
{
    return invalid_type("sequence");
}
Result<void> JsonValueReader::end_array()
{
    return {};
}

Result<void> read_json(std::string_view text, JsonValueReader& reader)
{
    return parse_json_events(text, reader);
}

Result<nlohmann::json> parse_json_document(std::string_view text)
{
    nlohmann::json document;
    JsonValueBuilder builder;
    // Any error is passed on unchanged, and the partly built document is dropped with it.
    if (auto read = read_json(text, builder.bind(document)); !read)
        return std::unexpected(std::move(read).error());
    return document;
}

const nlohmann::json* find_json_pointer(const nlohmann::json& root, std::string_view pointer)
{
    // nlohmann reports a malformed pointer or a bad array index by exception.
    try {
        const nlohmann::json::json_pointer parsed{std::string(pointer)};
        // contains is checked first, so a well-formed pointer that leads nowhere gives null
        // without going through at's exception.
        return root.contains(parsed) ? &root.at(parsed) : nullptr;
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

JsonSkipper& JsonSkipper::instance()
{
    // JsonSkipper has no fields, so every container can hand out this one shared instance.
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
    // Only a number written with a minus sign arrives here, and 0 can only be "-0", which the
    // default reports as "floating point `-0.0`". Any other value, such as -5, gives "invalid
    // value: integer `-5`, expected u64".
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
    // 9223372036854775807 is stored, while 9223372036854775808 is refused as out of i64 range.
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
    // A raw text such as "1e3" holds a fraction or exponent mark and so gets the default type
    // error "floating point `1e3`".
    return JsonValueReader::floating(value, raw);
}

JsonValueBuilder& JsonValueBuilder::bind(nlohmann::json& target)
{
    target_ = &target;
    // Clearing the open containers lets one builder be bound again for another document.
    open_.clear();
    return *this;
}

nlohmann::json* JsonValueBuilder::slot()
{
    // With no container open, the value is the root itself.
    if (open_.empty())
        return target_;
    nlohmann::json& container = *open_.back();
    // In an array each slot appends a null element that the value then overwrites. In an object,
    // operator[] creates or reuses the member key_, so a repeated name overwrites and the last one
    // wins.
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
    // Only the innermost open container ever grows, so the pointers kept in open_ to outer
    // elements stay valid until their own container closes.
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
    // Later values go back to the parent container.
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
    // Each element is only counted and then skipped: [1,[2,3]] gives 2.
    return &JsonSkipper::instance();
}

// --- Records ---

std::optional<std::size_t> find_json_field(std::span<const JsonFieldName> names, std::string_view name)
{
    // The first entry whose name matches gives the field, so several names may lead to one field.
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
    // Reset for each object, so one reader bound to successive records starts each with no fields
    // given.
    given_ = 0;
    return {};
}

Result<JsonValueReader*> JsonRecordReader::member(std::string_view name)
{
    const auto field = find_json_field(names_, name);
    // An unknown name's value is skipped whole.
    if (!field)
        return &JsonSkipper::instance();
    // For example, field 2 gives the bit 0b100.
    const std::uint64_t bit = std::uint64_t{1} << *field;
    // Counted when the name is seen, so a null first value still makes a second one a duplicate.
    if (given_ & bit)
        return json_error("duplicate field `" + std::string(fields_[*field]) + "`");
    given_ |= bit;
    return &field_reader(*field);
}

Result<void> JsonRecordReader::begin_array()
{
    // The positional form fills fields from the first declared one.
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
    return json_error("invalid length " + std::to_string(length) + ", expected " + std::string(expecting_) + " with " +
                      std::to_string(fields_.size()) + " elements");
}

Result<JsonValueReader*> JsonRecordReader::element()
{
    // Past the last field, the invalid-length error counts the extra element: with 2 fields, a
    // third element gives "invalid length 3".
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
