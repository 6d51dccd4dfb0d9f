// Decoding a large desktop snapshot strictly into records, beside nlohmann's plain DOM parse
// of the same bytes.

#include "linux_desktop/snapshot.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// A snapshot of `sessions` sessions mixing the member spellings the control plane sends.
std::string make_snapshot(int sessions)
{
    std::string body = R"({"control_plane":{"health":{"status":"ok","uptime_ms":123456},"version":"1.4.2"},"threads":[)";
    for (int i = 0; i < sessions; ++i) {
        if (i > 0)
            body += ',';
        const std::string n = std::to_string(i);
        if (i % 2 == 0) {
            body += R"({"threadId":"thread-)" + n + R"(-9f3c2a","assistantSurface":"claude-code","source":"desktop",)"
                    R"("originator":"korvex","title":"Refactor the session store )" + n + R"(",)"
                    R"("assistantPreview":"I have updated the migration and the tests now pass. Shall I continue?",)"
                    R"("lifecycle":"waiting","replyable":true,"canSendPrompt":true,)"
                    R"("capabilities":{"canSendPrompt":true,"assistantKind":"claude-code","extra":[1,2]},)"
                    R"("updatedAtMs":17000000)" + n + R"(,"archived":false,"pendingApprovals":[{"id":"ap-)" + n
                    + R"(","tool":"bash"}],"workspace":{"path":"/home/user/src/project","branch":"main"}})";
        } else {
            body += R"({"thread_id":"thread-)" + n + R"(-1b7e44","assistant_surface":"codex","title":"Fix flaky test",)"
                    R"("assistant_preview":"Running the suite again.","runtime_status":"running",)"
                    R"("can_send_prompt":false,"capabilities":{"can_send_prompt":false,"assistant_kind":"codex"},)"
                    R"("updated_at_ms":17000000)" + n + R"(,"archived":false,"pending_approvals":[]})";
        }
    }
    body += "]}";
    return body;
}

const std::string& snapshot_body()
{
    static const std::string body = make_snapshot(10000);
    return body;
}

void BM_StrictSnapshotDecode(benchmark::State& state)
{
    const std::string& body = snapshot_body();
    for (auto _ : state) {
        auto snapshot = korvex::read_desktop_snapshot(body);
        if (!snapshot || snapshot->threads.size() != 10000)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_StrictSnapshotDecode)->Unit(benchmark::kMillisecond);

void BM_NlohmannDomParse(benchmark::State& state)
{
    const std::string& body = snapshot_body();
    for (auto _ : state) {
        auto document = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
