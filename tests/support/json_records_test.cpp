// The generic strict reader: whole-document rules, generic values and JSON Pointer lookup.

#include "support/json_records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace korvex {
namespace {

struct Pair {
    std::string name;
    std::optional<std::int64_t> count;
};

constexpr std::array<std::string_view, 2> kPairFields = {"name", "count"};
constexpr std::array<JsonFieldName, 3> kPairNames = {{{"name", 0}, {"n", 0}, {"count", 1}}};

class PairReader final : public JsonRecordReaderFor<Pair> {
public:
    PairReader() : JsonRecordReaderFor("struct Pair", kPairFields, kPairNames) {}

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        if (field == 0)
            return name_.bind(target().name);
        return count_.bind(target().count);
    }
    TextReader name_;
    OptionalInt64Reader count_;
};

class PairsReader final : public JsonRecordReaderFor<std::vector<Pair>> {
public:
    PairsReader() : JsonRecordReaderFor("struct Pairs", kFields, kNames) {}

private:
    static constexpr std::array<std::string_view, 1> kFields = {"pairs"};
    static constexpr std::array<JsonFieldName, 1> kNames = {{{"pairs", 0}}};
    JsonValueReader& field_reader(std::size_t) override { return list_.bind(target()); }
    RecordListReader<PairReader> list_;
};

TEST(JsonRecords, RecordRules)
{
    auto pair = read_json_record<PairReader>(R"({"skip":{"name":1},"n":"a","count":-2})");
    ASSERT_TRUE(pair.has_value()) << pair.error().report();
    EXPECT_EQ(pair->name, "a");
    EXPECT_EQ(pair->count, -2);

    auto positional = read_json_record<PairReader>(R"(["b"])");
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->name, "b");
    EXPECT_FALSE(positional->count.has_value());

    auto duplicate = read_json_record<PairReader>(R"({"name":"a","n":"b"})");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().message(), "duplicate field `name`");

    // The seen-fields set is per object: the same reader reads many records of a list.
    auto pairs = read_json_record<PairsReader>(R"({"pairs":[{"name":"x"},{"name":"y","count":1},["z",2]]})");
    ASSERT_TRUE(pairs.has_value()) << pairs.error().report();
    ASSERT_EQ(pairs->size(), 3u);
    EXPECT_EQ((*pairs)[1].name, "y");
    EXPECT_EQ((*pairs)[2].count, 2);
    EXPECT_FALSE((*pairs)[0].count.has_value());
}

TEST(JsonRecords, DocumentRules)
{
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {" \t\n\r1 \t\n\r", true}, {"\"x\"", true}, {"[1,{\"a\":null}]", true},
        {"", false}, {"  ", false}, {"1 2", false}, {"1,", false}, {"[1", false}, {"{\"a\":1", false},
        {"// c\n1", false}, {"1 /* c */", false}, {"\xEF\xBB\xBF" "1", false}, {"01", false}, {"NaN", false},
        {"'a'", false}, {"\"\t\"", false},
        // Numbers beyond a double are well-formed; malformed ones stay refused.
        {"1e400", true}, {"[-1E+999,1e-400]", true}, {"01e400", false}, {"1e400.5", false}, {"-e400", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        auto document = parse_json_document(text);
        EXPECT_EQ(document.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(document.error().message().find("[json.exception"), std::string::npos);
        }
        EXPECT_EQ(read_json(text, JsonSkipper::instance()).has_value(), ok);
    }
}

TEST(JsonRecords, NumbersBeyondADoubleAreReadAsWritten)
{
    // Only numbers are touched: a string holding one, escaped quotes included, keeps its text.
    auto pair = read_json_record<PairReader>(R"({"x":[1e400,"\"2e999"],"name":"3e500 \\","y":-1e400})");
    ASSERT_TRUE(pair.has_value()) << pair.error().report();
    EXPECT_EQ(pair->name, "3e500 \\");

    auto refused = read_json_record<PairReader>(R"({"count":-1e400})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid type: floating point `-1e400`, expected i64");

    auto document = parse_json_document(R"([1e400,2,-1e400])");
    ASSERT_TRUE(document.has_value()) << document.error().report();
    EXPECT_EQ(document->size(), 3u);
    EXPECT_EQ((*document)[1], 2);
    EXPECT_TRUE(std::isinf((*document)[0].get<double>()));
}

TEST(JsonRecords, GenericValues)
{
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
    ASSERT_NE(find_json_pointer(*nested, "/health/list/1/x~0y"), nullptr);
    ASSERT_NE(find_json_pointer(*nested, "/health/list/1/a~1b"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, ""), &*nested);
    EXPECT_EQ(find_json_pointer(*nested, "/health/missing"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/list/7"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/list/x"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/list/-"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "health"), nullptr);
    EXPECT_EQ(find_json_pointer(*nested, "/health/status/deeper"), nullptr);
}

TEST(JsonRecords, DeepNestingDoesNotOverflow)
{
    // Skipped and generic values of great depth are handled without recursion.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(read_json(deep, JsonSkipper::instance()).has_value());
    EXPECT_TRUE(parse_json_document(deep).has_value());
    auto skipped = read_json_record<PairReader>("{\"other\":" + deep + ",\"name\":\"a\"}");
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->name, "a");
}

} // namespace
} // namespace korvex
