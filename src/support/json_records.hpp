#pragma once
// Strict JSON records read straight from parse events. A reader sees every member of an
// object in document order, repeated names included, so record readers can refuse a field
// given twice. Only values meant to stay generic are built as nlohmann::json. Every error
// ends with the line and column where reading stopped ("... at line 1 column 12").

#include "support/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

// Receives the events of one JSON value. Each default refuses the value with a type error
// naming `expecting()`; a reader overrides the events it accepts. For a container, `member`
// and `element` give the reader of the next member's or element's value, which must stay
// valid until that value ends.
class JsonValueReader {
public:
    virtual ~JsonValueReader() = default;

    // How type errors name what was expected ("a string", "struct DesktopSession").
    virtual std::string_view expecting() const = 0;

    virtual Result<void> null();
    virtual Result<void> boolean(bool value);
    // An integer written with a minus sign; "-0" arrives here as 0.
    virtual Result<void> integer(std::int64_t value);
    virtual Result<void> unsigned_integer(std::uint64_t value); // non-negative integers
    // A fraction or an exponent, or an integer beyond 64 bits; `raw` is the number as written.
    virtual Result<void> floating(double value, std::string_view raw);
    virtual Result<void> string(std::string_view value);
    virtual Result<void> begin_object();
    virtual Result<JsonValueReader*> member(std::string_view name);
    virtual Result<void> end_object();
    virtual Result<void> begin_array();
    virtual Result<JsonValueReader*> element();
    virtual Result<void> end_array();

protected:
    // serde-like "invalid type: string \"x\", expected a boolean".
    std::unexpected<Error> invalid_type(std::string_view found) const;
};

// Feeds one whole JSON text to `reader`: white space around the one document is allowed,
// anything else (an empty text, trailing text, bad syntax) fails.
Result<void> read_json(std::string_view text, JsonValueReader& reader);

// Reads one whole JSON text as a generic value. Of a name repeated in one object the last wins.
Result<nlohmann::json> parse_json_document(std::string_view text);

// JSON Pointer (RFC 6901) lookup; null when the pointer is malformed or leads nowhere.
const nlohmann::json* find_json_pointer(const nlohmann::json& root, std::string_view pointer);

// Accepts any well-formed value and keeps nothing of it. A value handed to this reader is
// skipped by counting its depth: it costs no memory per level of nesting, and none of its
// events reach the reader.
class JsonSkipper final : public JsonValueReader {
public:
    static JsonSkipper& instance();
    std::string_view expecting() const override { return "any value"; }
};

// Accepts a value of any type and looks into none of it: the members and elements of a
// container are skipped. A reader that cares about one part overrides the events of that part.
class JsonAnyValueReader : public JsonValueReader {
public:
    std::string_view expecting() const override { return "any value"; }
    Result<void> null() override { return {}; }
    Result<void> boolean(bool) override { return {}; }
    Result<void> integer(std::int64_t) override { return {}; }
    Result<void> unsigned_integer(std::uint64_t) override { return {}; }
    Result<void> floating(double, std::string_view) override { return {}; }
    Result<void> string(std::string_view) override { return {}; }
    Result<void> begin_object() override { return {}; }
    Result<JsonValueReader*> member(std::string_view) override { return &JsonSkipper::instance(); }
    Result<void> begin_array() override { return {}; }
    Result<JsonValueReader*> element() override { return &JsonSkipper::instance(); }
};

// Field readers, each bound to its target before use. A reader of an optional target takes
// null as "absent"; the others refuse null.

class TextReader final : public JsonValueReader {
public:
    TextReader& bind(std::string& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "a string"; }
    Result<void> string(std::string_view value) override;

private:
    std::string* target_ = nullptr;
};

class OptionalTextReader final : public JsonValueReader {
public:
    OptionalTextReader& bind(std::optional<std::string>& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "a string"; }
    Result<void> null() override;
    Result<void> string(std::string_view value) override;

private:
    std::optional<std::string>* target_ = nullptr;
};

class BoolReader final : public JsonValueReader {
public:
    BoolReader& bind(bool& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "a boolean"; }
    Result<void> boolean(bool value) override;

private:
    bool* target_ = nullptr;
};

class OptionalBoolReader final : public JsonValueReader {
public:
    OptionalBoolReader& bind(std::optional<bool>& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "a boolean"; }
    Result<void> null() override;
    Result<void> boolean(bool value) override;

private:
    std::optional<bool>* target_ = nullptr;
};

// A JSON integer without fraction or exponent within the signed 64-bit range.
class OptionalInt64Reader final : public JsonValueReader {
public:
    OptionalInt64Reader& bind(std::optional<std::int64_t>& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "i64"; }
    Result<void> null() override;
    Result<void> integer(std::int64_t value) override;
    Result<void> unsigned_integer(std::uint64_t value) override;
    Result<void> floating(double value, std::string_view raw) override;

private:
    std::optional<std::int64_t>* target_ = nullptr;
};

// An unsigned 64-bit integer without fraction or exponent.
class U64Reader final : public JsonValueReader {
public:
    U64Reader& bind(std::uint64_t& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "u64"; }
    Result<void> integer(std::int64_t value) override;
    Result<void> unsigned_integer(std::uint64_t value) override;

private:
    std::uint64_t* target_ = nullptr;
};

// Builds any value as nlohmann::json (null included); of a repeated name the last wins.
class JsonValueBuilder final : public JsonValueReader {
public:
    JsonValueBuilder& bind(nlohmann::json& target);
    std::string_view expecting() const override { return "any value"; }
    Result<void> null() override { return place(nullptr); }
    Result<void> boolean(bool value) override { return place(value); }
    Result<void> integer(std::int64_t value) override { return place(value); }
    Result<void> unsigned_integer(std::uint64_t value) override { return place(value); }
    Result<void> floating(double value, std::string_view) override { return place(value); }
    Result<void> string(std::string_view value) override { return place(value); }
    Result<void> begin_object() override;
    Result<JsonValueReader*> member(std::string_view name) override;
    Result<void> end_object() override;
    Result<void> begin_array() override;
    Result<JsonValueReader*> element() override { return this; }
    Result<void> end_array() override;

private:
    Result<void> place(nlohmann::json value);
    nlohmann::json* slot();
    nlohmann::json* target_ = nullptr;
    std::vector<nlohmann::json*> open_; // containers being filled, innermost last
    std::string key_; // name of the next member of the innermost object
};

// A JSON array whose elements are counted and skipped, not kept.
class JsonArrayLengthReader final : public JsonValueReader {
public:
    JsonArrayLengthReader& bind(std::uint64_t& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "a sequence"; }
    Result<void> begin_array() override;
    Result<JsonValueReader*> element() override;
    Result<void> end_array() override { return {}; }

private:
    std::uint64_t* target_ = nullptr;
};

// A JSON array of records, each read by `RecordReader` (a JsonRecordReaderFor<...>).
template <class RecordReader> class RecordListReader final : public JsonValueReader {
public:
    using Record = typename RecordReader::Record;
    RecordListReader& bind(std::vector<Record>& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "a sequence"; }
    Result<void> begin_array() override { return {}; }
    Result<JsonValueReader*> element() override { return &record_.bind(target_->emplace_back()); }
    Result<void> end_array() override { return {}; }

private:
    std::vector<Record>* target_ = nullptr;
    RecordReader record_;
};

// A JSON object read as a map from member name to record, each read by `RecordReader`; of a
// name given twice the later record wins.
template <class RecordReader> class RecordMapReader final : public JsonValueReader {
public:
    using Record = typename RecordReader::Record;
    RecordMapReader& bind(std::map<std::string, Record>& target)
    {
        target_ = &target;
        return *this;
    }
    std::string_view expecting() const override { return "a map"; }
    Result<void> begin_object() override { return {}; }
    Result<JsonValueReader*> member(std::string_view name) override
    {
        return &record_.bind(target_->insert_or_assign(std::string(name), Record{}).first->second);
    }
    Result<void> end_object() override { return {}; }

private:
    std::map<std::string, Record>* target_ = nullptr;
    RecordReader record_;
};

// One accepted member name of a record and the field (its declaration index) it gives.
struct JsonFieldName {
    std::string_view name;
    std::size_t field;
};

// The set of a record's fields that must be given, by declaration index (at most 64 fields).
constexpr std::uint64_t json_fields(std::initializer_list<std::size_t> fields)
{
    std::uint64_t set = 0;
    for (const std::size_t field : fields)
        set |= std::uint64_t{1} << field;
    return set;
}

// How a record refuses a positional form with more elements than it has fields.
enum class JsonExtraElements {
    invalid_length, // "invalid length 3, expected struct X with 2 elements"
    trailing_characters, // "trailing characters"
};

struct JsonRecordRules {
    // Fields that must be given (json_fields). A missing one fails the object form with
    // "missing field `name`" (the first in declaration order), and a positional form shorter
    // than the last of them with "invalid length n, expected struct X with N elements".
    std::uint64_t required = 0;
    JsonExtraElements extra_elements = JsonExtraElements::invalid_length;
};

// Reads a record in object form (members by name, in any order, unknown names skipped, each
// field at most once under all its names) or positional form (an array of the fields in
// declaration order, possibly shorter unless fields are required). Fields not given keep the
// target's initial values, so a target starts at the record's defaults.
class JsonRecordReader : public JsonValueReader {
public:
    std::string_view expecting() const override { return expecting_; }
    Result<void> begin_object() override;
    Result<JsonValueReader*> member(std::string_view name) override;
    Result<void> end_object() override;
    Result<void> begin_array() override;
    Result<JsonValueReader*> element() override;
    Result<void> end_array() override;

protected:
    // `expecting`: "struct Name"; `fields`: snake_case field names in declaration order (at
    // most 64); `names`: every accepted member name with its field.
    JsonRecordReader(std::string_view expecting, std::span<const std::string_view> fields, std::span<const JsonFieldName> names,
                     JsonRecordRules rules = {});

    // The reader of one field's value, bound to the current target.
    virtual JsonValueReader& field_reader(std::size_t field) = 0;

private:
    std::unexpected<Error> invalid_length(std::size_t length) const;

    std::string_view expecting_;
    std::span<const std::string_view> fields_;
    std::span<const JsonFieldName> names_;
    JsonRecordRules rules_;
    std::uint64_t given_ = 0; // fields given in the current object
    std::size_t position_ = 0; // next field of the positional form
};

// Finds a member name's field in `names`.
std::optional<std::size_t> find_json_field(std::span<const JsonFieldName> names, std::string_view name);

// A record reader writing into a `T` bound before each record.
template <class T> class JsonRecordReaderFor : public JsonRecordReader {
public:
    using Record = T;
    JsonRecordReaderFor& bind(T& target)
    {
        target_ = &target;
        return *this;
    }

protected:
    using JsonRecordReader::JsonRecordReader;
    T& target() { return *target_; }

private:
    T* target_ = nullptr;
};

// Reads one whole JSON text as a record of type `Reader::Record`, starting from its defaults.
template <class Reader> Result<typename Reader::Record> read_json_record(std::string_view text)
{
    typename Reader::Record record{};
    Reader reader;
    if (auto read = read_json(text, reader.bind(record)); !read)
        return std::unexpected(std::move(read).error());
    return record;
}

} // namespace korvex
