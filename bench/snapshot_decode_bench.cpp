// Decoding a large desktop snapshot strictly into records, beside nlohmann's plain DOM parse
// of the same bytes and Boost.JSON's event parser handing its events to nobody (what a reader
// core on Boost.JSON would cost before any record is read; that parser recurses once per level
// of nesting, so it cannot take documents of unbounded depth, which ours must).

#include "sample_snapshot.hpp"

#include "linux_desktop/snapshot.hpp"
#include "support/json_records.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
#include <nlohmann/json.hpp>

#include <string>

namespace {

const std::string& snapshot_body()
{
    // Built once, on the first call, and shared by every benchmark, so all four read the same
    // bytes. Of its 10000 sessions, those with i % 3 == 0 (0, 3, …, 9999, which makes 3334) are
    // waiting ones in camelCase spelling, and the other 6666 are running ones in snake_case.
    static const std::string body = korvex::bench::sample_snapshot(10000);
    return body;
}

void BM_StrictSnapshotDecode(benchmark::State& state)
{
    const std::string& body = snapshot_body();
    for (auto _ : state) {
        auto snapshot = korvex::read_desktop_snapshot(body);
        // The count check turns a decode that quietly drops records into a failed run, rather than
        // one that only looks fast.
        if (!snapshot || snapshot->threads.size() != 10000)
            state.SkipWithError("decode failed");
        // Keeps the compiler from removing a decode whose result is otherwise unused.
        benchmark::DoNotOptimize(snapshot);
    }
    // Iterations times body size lets the report give bytes per second, comparable across the four
    // benchmarks because they share one body.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_StrictSnapshotDecode)->Unit(benchmark::kMillisecond);

void BM_NlohmannDomParse(benchmark::State& state)
{
    const std::string& body = snapshot_body();
    for (auto _ : state) {
        // Builds the whole tree of values, which the strict decode never does; a malformed body
        // would throw here rather than skip.
        auto document = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

// Our reader's core alone: the whole document checked and skipped.
void BM_StrictSkipWhole(benchmark::State& state)
{
    const std::string& body = snapshot_body();
    for (auto _ : state) {
        // A false result means the reader rejected the document, which marks the run as an error.
        if (!korvex::read_json(body, korvex::JsonSkipper::instance()))
            state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_StrictSkipWhole)->Unit(benchmark::kMillisecond);

// Accepts every event and keeps nothing.
struct NullHandler {
    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;
    // With every limit at the largest size_t, the parser rejects no object, array, key or string
    // for its size, so only syntax can fail.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    // Counted only so that DoNotOptimize has a result to hold on to.
    std::size_t events = 0;
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&)
    {
        ++events;
        return true;
    }
    bool on_object_end(std::size_t, error_code&)
    {
        ++events;
        return true;
    }
    bool on_array_begin(error_code&)
    {
        ++events;
        return true;
    }
    bool on_array_end(std::size_t, error_code&)
    {
        ++events;
        return true;
    }
    // The part callbacks do not count: each key, string or number is counted once, by its
    // completing callback, however many chunks it arrived in.
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    bool on_key(string_view, std::size_t, error_code&)
    {
        ++events;
        return true;
    }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&)
    {
        ++events;
        return true;
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&)
    {
        ++events;
        return true;
    }
    bool on_uint64(std::uint64_t, string_view, error_code&)
    {
        ++events;
        return true;
    }
    bool on_double(double, string_view, error_code&)
    {
        ++events;
        return true;
    }
    bool on_bool(bool, error_code&)
    {
        ++events;
        return true;
    }
    bool on_null(error_code&)
    {
        ++events;
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

void BM_BoostJsonEventsOnly(benchmark::State& state)
{
    const std::string& body = snapshot_body();
    for (auto _ : state) {
        // A fresh parser each iteration, so no state carries over between documents and its
        // construction is part of the cost.
        boost::json::basic_parser<NullHandler> parser(boost::json::parse_options{});
        boost::json::error_code error;
        // With more set to false the buffer is the whole document, so a truncated one sets the
        // error instead of waiting for more input.
        parser.write_some(false, body.data(), body.size(), error);
        if (error)
            state.SkipWithError("parse failed");
        // Using the count keeps the handler calls from being optimized away.
        benchmark::DoNotOptimize(parser.handler().events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_BoostJsonEventsOnly)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
