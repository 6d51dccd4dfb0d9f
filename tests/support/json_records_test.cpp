// The generic strict reader: whole-document rules, generic values and JSON Pointer lookup.

#include "support/json_records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace korvex {
namespace {

// A record of two fields, where count may be absent, in which case the optional stays empty.
struct Pair {
    std::string name;
    std::optional<std::int64_t> count;
};

// PAIR_FIELDS gives each field its index. PAIR_NAMES maps every accepted member name, aliases
// included, to one of those indexes. So "n" and "name" both fill field 0 and count as the same
// field when duplicates are checked.
constexpr std::array<std::string_view, 2> PAIR_FIELDS = {"name", "count"};
constexpr std::array<JsonFieldName, 3> PAIR_NAMES = {{{"name", 0}, {"n", 0}, {"count", 1}}};

// For each field index, field_reader returns a value reader bound to the matching member of
// target(). The tests fill it both by member name from an object and by position from an array.
class PairReader final : public JsonRecordReaderFor<Pair> {
public:
    PairReader() : JsonRecordReaderFor("struct Pair", PAIR_FIELDS, PAIR_NAMES) {}

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        // Any index other than 0 goes to count, which covers every field since PAIR_FIELDS has
        // only two entries.
        if (field == 0)
            return name_.bind(target().name);
        return count_.bind(target().count);
    }
    TextReader name_;
    OptionalInt64Reader count_;
};

class PairsReader final : public JsonRecordReaderFor<std::vector<Pair>> {
public:
    PairsReader() : JsonRecordReaderFor("struct Pairs", FIELDS, NAMES) {}

private:
    static constexpr std::array<std::string_view, 1> FIELDS = {"pairs"};
    static constexpr std::array<JsonFieldName, 1> NAMES = {{{"pairs", 0}}};
    // The index is ignored because FIELDS has one entry. The list reader is bound to the whole
    // vector.
    JsonValueReader& field_reader(std::size_t) override { return list_.bind(target()); }
    RecordListReader<PairReader> list_;
};

TEST(JsonRecords, RecordRules)
{
    // The unknown member "skip" is passed over although its value is an object, and the alias "n"
    // fills name.
    auto pair = read_json_record<PairReader>(R"({"skip":{"name":1},"n":"a","count":-2})");
    ASSERT_TRUE(pair.has_value()) << pair.error().report();
    EXPECT_EQ(pair->name, "a");
    EXPECT_EQ(pair->count, -2);

    // An array fills fields by position; one element leaves the optional count empty.
    auto positional = read_json_record<PairReader>(R"(["b"])");
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->name, "b");
    EXPECT_FALSE(positional->count.has_value());

    auto duplicate = read_json_record<PairReader>(R"({"name":"a","n":"b"})");
    ASSERT_FALSE(duplicate.has_value());
    // Column 15 is the closing quote of the key "n". The duplicate is reported where its name
    // ends, found through the alias, since both names map to field 0.
    EXPECT_EQ(duplicate.error().message(), "duplicate field `name` at line 1 column 15");

    // The seen-fields set is per object: the same reader reads many records of a list.
    auto pairs = read_json_record<PairsReader>(R"({"pairs":[{"name":"x"},{"name":"y","count":1},["z",2]]})");
    ASSERT_TRUE(pairs.has_value()) << pairs.error().report();
    // Object and array records mix in one list; the third, ["z",2], fills count by position.
    ASSERT_EQ(pairs->size(), 3u);
    EXPECT_EQ((*pairs)[1].name, "y");
    EXPECT_EQ((*pairs)[2].count, 2);
    EXPECT_FALSE((*pairs)[0].count.has_value());
}

// A record whose two members must both be given, read alone or in a map.
struct Tokens {
    std::string id;
    std::string secret;
    // A record that gives no serial reads it as 0, as the accepted cases below expect.
    std::uint64_t serial = 0;

    friend bool operator==(const Tokens&, const Tokens&) = default;
};

constexpr std::array<std::string_view, 3> TOKENS_FIELDS = {"id", "secret", "serial"};
constexpr std::array<JsonFieldName, 3> TOKENS_NAMES = {{{"id", 0}, {"secret", 1}, {"serial", 2}}};

class TokensReader final : public JsonRecordReaderFor<Tokens> {
public:
    // Fields 0 and 1, id and secret, are required. serial may be left out, either by name or by a
    // two-element array.
    TokensReader() : JsonRecordReaderFor("struct Tokens", TOKENS_FIELDS, TOKENS_NAMES, {.required = json_fields({0, 1})}) {}

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        switch (field) {
        case 0: return id_.bind(target().id);
        case 1: return secret_.bind(target().secret);
        // The default branch serves field 2, serial.
        default: return serial_.bind(target().serial);
        }
    }
    TextReader id_;
    TextReader secret_;
    U64Reader serial_;
};

class TokensMapReader final : public JsonRecordReaderFor<std::map<std::string, Tokens>> {
public:
    TokensMapReader() : JsonRecordReaderFor("struct TokensMap", FIELDS, NAMES) {}

private:
    static constexpr std::array<std::string_view, 1> FIELDS = {"tokens"};
    static constexpr std::array<JsonFieldName, 1> NAMES = {{{"tokens", 0}}};
    JsonValueReader& field_reader(std::size_t) override { return map_.bind(target()); }
    // Each entry's value is read by TokensReader, so its required-field and type errors surface
    // from inside the map.
    RecordMapReader<TokensReader> map_;
};

TEST(JsonRecords, RequiredMembers)
{
    // The first case gives the required members out of order, with an unknown member skipped. The
    // third fills serial with the largest u64 by position.
    const std::pair<const char*, Tokens> accepted[] = {
        {R"({"secret":"s","other":[{"id":1}],"id":"i"})", {"i", "s", 0}},
        {R"(["i","s"])", {"i", "s", 0}},
        {R"(["i","s",18446744073709551615])", {"i", "s", 18446744073709551615u}},
    };
    for (const auto& [text, tokens] : accepted) {
        SCOPED_TRACE(text);
        auto read = read_json_record<TokensReader>(text);
        ASSERT_TRUE(read.has_value()) << read.error().report();
        EXPECT_EQ(*read, tokens);
    }

    // A missing field is reported at the object's closing brace and names the first missing
    // required field by index, so {} names id, not secret. A short array is refused at its closing
    // bracket. A long one is refused at the end of its first extra element: column 12 in
    // ["i","s",1,2]. Both messages say 3 elements although two suffice. A scalar of the wrong type
    // is reported where it ends: column 4 for null, 11 for -1.
    const std::pair<std::string, std::string> refused[] = {
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"secret":"s"})", "missing field `id` at line 1 column 14"},
        {R"({"id":"i","serial":1})", "missing field `secret` at line 1 column 21"},
        {R"({"id":"i","id":"j","secret":"s"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"i","secret":null})", "invalid type: null, expected a string at line 1 column 23"},
        {"[]", "invalid length 0, expected struct Tokens with 3 elements at line 1 column 2"},
        {R"(["i"])", "invalid length 1, expected struct Tokens with 3 elements at line 1 column 5"},
        {R"(["i","s",1,2])", "invalid length 4, expected struct Tokens with 3 elements at line 1 column 12"},
        {"null", "invalid type: null, expected struct Tokens at line 1 column 4"},
        {R"("x")", "invalid type: string \"x\", expected struct Tokens at line 1 column 3"},
        {R"(["i","s",-1])", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {R"(["i","s",-0])", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
        {R"(["i","s",1.0])", "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
        {R"(["i","s",18446744073709551616])",
         "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 29"},
        // Lines count from 1, columns from the line's start; a number ends at its last digit.
        {"{\n  \"id\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 9"},
        {"\n\n[\"i\"\n]", "invalid length 1, expected struct Tokens with 3 elements at line 4 column 1"},
        {"{\"id\":\"i\"", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 9"},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text);
        auto read = read_json_record<TokensReader>(text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), message);
    }
}

TEST(JsonRecords, TextsInTypeErrorsAreEscaped)
{
    // A text from the document cannot break the message it is quoted in.
    const std::pair<std::string, std::string> cases[] = {
        {R"(["i","s","say \"hi\" \\o/"])", R"(invalid type: string "say \"hi\" \\o/", expected u64)"},
        {R"(["i","s","a\nb\rc\td"])", R"(invalid type: string "a\nb\rc\td", expected u64)"},
        {R"(["i","s","\u0000\u001b\u007f caf\u00e9"])",
         "invalid type: string \"\\u{0}\\u{1b}\\u{7f} caf\xC3\xA9\", expected u64"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto read = read_json_record<TokensReader>(text);
        ASSERT_FALSE(read.has_value());
        // The bad value is always the last string in the array. It ends at the closing quote just
        // before the final bracket, so the column is the text size minus one.
        EXPECT_EQ(read.error().message(), message + " at line 1 column " + std::to_string(text.size() - 1));
    }
}

TEST(JsonRecords, MapOfRecordsLaterKeyWins)
{
    // Key "b" appears twice. The later entry replaces the earlier one whole, so the earlier serial
    // 5 is gone and b's serial reads as 0.
    auto map = read_json_record<TokensMapReader>(
        R"({"tokens":{"b":{"id":"1","secret":"x","serial":5},"a":["2","y"],"b":{"id":"3","secret":"z"}}})");
    ASSERT_TRUE(map.has_value()) << map.error().report();
    const std::map<std::string, Tokens> expected = {{"a", {"2", "y", 0}}, {"b", {"3", "z", 0}}};
    EXPECT_EQ(*map, expected);

    // Column 25 is the inner record's closing brace, where its missing secret is reported.
    auto entry_error = read_json_record<TokensMapReader>(R"({"tokens":{"a":{"id":"1"}}})");
    ASSERT_FALSE(entry_error.has_value());
    EXPECT_EQ(entry_error.error().message(), "missing field `secret` at line 1 column 25");

    // A sequence where a map belongs is refused at its opening bracket, column 11, before its
    // elements are read.
    auto not_a_map = read_json_record<TokensMapReader>(R"({"tokens":[]})");
    ASSERT_FALSE(not_a_map.has_value());
    EXPECT_EQ(not_a_map.error().message(), "invalid type: sequence, expected a map at line 1 column 11");
}

TEST(JsonRecords, DocumentRules)
{
    // Accepted texts hold exactly one value with only JSON whitespace around it. Refused ones
    // include empty input, two values, comments, a leading zero, NaN, single quotes and a raw tab
    // inside a string.
    const std::pair<std::string, bool> cases[] = {
        {"1", true},
        {" \t\n\r1 \t\n\r", true},
        {"\"x\"", true},
        {"[1,{\"a\":null}]", true},
        {"", false},
        {"  ", false},
        {"1 2", false},
        {"1,", false},
        {"[1", false},
        {"{\"a\":1", false},
        {"// c\n1", false},
        {"1 /* c */", false},
        {"\xEF\xBB\xBF"
         "1",
         false},
        {"01", false},
        {"NaN", false},
        {"'a'", false},
        {"\"\t\"", false},
        // Numbers beyond a double are well-formed; malformed ones stay refused.
        {"1e400", true},
        {"[-1E+999,1e-400]", true},
        {"01e400", false},
        {"1e400.5", false},
        {"-e400", false},
        // A NUL byte is refused wherever it stands (ANulByteEndsNothing names the error).
        {std::string("1 \0x", 4), false},
        {std::string("[1\0]", 4), false},
        {std::string("\0", 1), false},
        {std::string("[\"\0\"]", 5), false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        auto document = parse_json_document(text);
        EXPECT_EQ(document.has_value(), ok);
        if (!ok) {
            // A refusal must carry the reader's own message, not nlohmann's exception text, which
            // starts with "[json.exception".
            EXPECT_EQ(document.error().message().find("[json.exception"), std::string::npos);
        }
        // The skipper must agree with the generic parser on every text, so both readers keep the
        // same document rules.
        EXPECT_EQ(read_json(text, JsonSkipper::instance()).has_value(), ok);
    }
}

TEST(JsonRecords, ANulByteEndsNothing)
{
    // nlohmann's parser takes a NUL byte for the end of its input; a JSON text holds none.
    using namespace std::string_view_literals;
    // The NUL is refused as trailing characters at its own position. In "1\0" that is column 2. In
    // the two-line case it is column 5, counted from the start of the second line.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1\0"sv, "trailing characters at line 1 column 2"},
        {"{}\0xyz"sv, "trailing characters at line 1 column 3"},
        {"{\"pendingApprovals\":[1]}\0]"sv, "trailing characters at line 1 column 25"},
        {"\n [] \0 "sv, "trailing characters at line 2 column 5"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(std::string(text));
        auto document = parse_json_document(text);
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error().message(), error);
        EXPECT_FALSE(read_json(text, JsonSkipper::instance()).has_value());
    }
}

// Numbers past a double's range are accepted in skipped members. In the string they are kept
// verbatim.
TEST(JsonRecords, NumbersBeyondADoubleAreReadAsWritten)
{
    // Only numbers are touched: a string holding one, escaped quotes included, keeps its text.
    auto pair = read_json_record<PairReader>(R"({"x":[1e400,"\"2e999"],"name":"3e500 \\","y":-1e400})");
    ASSERT_TRUE(pair.has_value()) << pair.error().report();
    EXPECT_EQ(pair->name, "3e500 \\");

    auto refused = read_json_record<PairReader>(R"({"count":-1e400})");
    ASSERT_FALSE(refused.has_value());
    // In the i64 count the same kind of number is a floating point type error, quoted as written
    // and ending at column 15.
    EXPECT_EQ(refused.error().message(), "invalid type: floating point `-1e400`, expected i64 at line 1 column 15");

    auto document = parse_json_document(R"([1e400,2,-1e400])");
    ASSERT_TRUE(document.has_value()) << document.error().report();
    EXPECT_EQ(document->size(), 3u);
    EXPECT_EQ((*document)[1], 2);
    // In a generic document the 1e400 element reads back as an infinite double.
    EXPECT_TRUE(std::isinf((*document)[0].get<double>()));
}

TEST(JsonRecords, GenericValues)
{
    // Top-level "a" appears twice. Only the later {"b":[20]} is kept: the earlier object, with its
    // own nested "a", is dropped whole rather than merged.
    auto document = parse_json_document(R"({"a":{"b":[10,{"c":"d"}],"a":1},"a":{"b":[20]},"u":18446744073709551615,"f":-0.5})");
    ASSERT_TRUE(document.has_value()) << document.error().report();
    // The last of a repeated name wins, as in nlohmann's own parse.
    EXPECT_EQ(*document, nlohmann::json::parse(R"({"a":{"b":[20]},"u":18446744073709551615,"f":-0.5})"));
    EXPECT_EQ((*document)["u"].get<std::uint64_t>(), 18446744073709551615u);

    auto nested = parse_json_document(R"({"health":{"status":"ok","list":[1,{"x~y":true,"a/b":2}]}})");
    ASSERT_TRUE(nested.has_value());
    const auto* status = find_json_pointer(*nested, "/health/status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(*status, "ok");
    // In a pointer, ~0 stands for ~ and ~1 for /, so these reach the members named x~y and a/b.
    ASSERT_NE(find_json_pointer(*nested, "/health/list/1/x~0y"), nullptr);
    ASSERT_NE(find_json_pointer(*nested, "/health/list/1/a~1b"), nullptr);
    // The empty pointer returns the document's own address. Each failed lookup returns nullptr: a
    // missing key, index 7 past the list's two elements, a non-numeric index, the "-" index, a
    // pointer without a leading slash, and a step into a string.
    EXPECT_EQ(find_json_pointer(*nested, ""), &*nested);
    EXPECT_EQ(find_json_pointer(*nested, "/health/missing"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/list/7"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/list/x"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/list/-"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "health"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/status/deeper"), nullptr);
}

TEST(JsonRecords, TextsAndNumbersAtTheEdges)
{
    // Escapes and UTF-8 anywhere in a text, also past the first eight bytes, and in member names.
    const std::pair<std::string, std::string> texts[] = {
        {R"(["a\ud83d\ude00b"])", "a\xF0\x9F\x98\x80"
                                  "b"},
        {R"(["\u00e9\/\b\f\n\r\t\"\\\u0000"])", std::string("\xC3\xA9/\b\f\n\r\t\"\\\0", 11)},
        {R"(["abcdefghij\u0041klmnopqrstu\n"])", "abcdefghijAklmnopqrstu\n"},
        {"[\"abcdefg\xC3\xA9hijklmnop\xF0\x9F\x98\x80\"]", "abcdefg\xC3\xA9hijklmnop\xF0\x9F\x98\x80"},
        {R"({"n\u0061me":"named by an escape"})", "named by an escape"},
    };
    // Each text is the first array element, so it fills name by position, except the last case,
    // which names the member.
    for (const auto& [text, name] : texts) {
        SCOPED_TRACE(text);
        auto pair = read_json_record<PairReader>(text);
        ASSERT_TRUE(pair.has_value()) << pair.error().report();
        EXPECT_EQ(pair->name, name);
    }

    // The lowest i64 is accepted. One below it, in the first refused case, is an invalid value,
    // not a type error.
    auto lowest = read_json_record<PairReader>(R"(["x",-9223372036854775808])");
    ASSERT_TRUE(lowest.has_value()) << lowest.error().report();
    EXPECT_EQ(lowest->count, std::numeric_limits<std::int64_t>::min());

    // For 01 the type error on the integer 0 comes first, at column 9, so the following digit
    // never becomes a syntax error. A lone high surrogate is caught at the closing quote, column
    // 9. A lone low surrogate is caught at the end of its escape, column 8.
    const std::pair<std::string, std::string> refused[] = {
        {R"(["x",-9223372036854775809])", "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 25"},
        {R"({"n\u0061me":"a","name":"b"})", "duplicate field `name` at line 1 column 23"},
        // A number ends at its last digit, also when a digit follows it.
        {R"({"name":01})", "invalid type: integer `0`, expected a string at line 1 column 9"},
        {R"(["\ud83d"])", "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
                          "U+DC00..U+DFFF; last read: '\"\\ud83d\"' at line 1 column 9"},
        {R"(["\ude00"])", "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow "
                          "U+D800..U+DBFF; last read: '\"\\ude00' at line 1 column 8"},
        {"[\"\xED\xA0\x80\"]", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
                               "'\"\xEF\xBF\xBD\xEF\xBF\xBD' at line 1 column 4"},
        {"[\"abcdefgh\x01\"]", "syntax error while parsing value - invalid string: control character U+0001 (SOH) must "
                               "be escaped to \\u0001; last read: '\"abcdefgh<U+0001>' at line 1 column 11"},
        {R"({"name":"a",})",
         "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 13"},
        {"[1.]",
         "syntax error while parsing value - invalid number; expected digit after '.'; last read: '1.]' at line 1 column 4"},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text);
        auto read = read_json_record<PairReader>(text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), message);
    }
}

TEST(JsonRecords, DeepNestingDoesNotOverflow)
{
    // Skipped and generic values of great depth are handled without recursion.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The same 100000-deep array must pass the skipper, the generic parser, and a record whose
    // unknown member holds it.
    EXPECT_TRUE(read_json(deep, JsonSkipper::instance()).has_value());
    EXPECT_TRUE(parse_json_document(deep).has_value());
    auto skipped = read_json_record<PairReader>("{\"other\":" + deep + ",\"name\":\"a\"}");
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->name, "a");
}

} // namespace
} // namespace korvex
