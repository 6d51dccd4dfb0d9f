#pragma once
// Control-plane bodies for the benchmarks: a desktop snapshot of many sessions, one third of them
// (or all but one in `running_every`) waiting for the user, in the member spellings the control
// plane sends, and a mobile state.

#include <string>

namespace korvex::bench {

// Session i waits when i % 3 == 0; with `most_wait`, every session but each third one waits.
inline std::string sample_snapshot(int sessions, bool most_wait = false)
{
    std::string body = R"({"control_plane":{"health":{"status":"ok","uptime_ms":123456},"version":"1.4.2"},"threads":[)";
    for (int i = 0; i < sessions; ++i) {
        if (i > 0)
            body += ',';
        const std::string n = std::to_string(i);
        if (most_wait ? i % 3 != 2 : i % 3 == 0) {
            body += R"({"threadId":"thread-)" + n +
                    R"(-9f3c2a","assistantSurface":"claude-code","source":"desktop",)"
                    R"("originator":"korvex","title":"Refactor the session store )" +
                    n +
                    R"(",)"
                    R"("assistantPreview":"I have updated the migration and the tests now pass. Shall I continue?",)"
                    R"("lifecycle":"waiting","replyable":true,"canSendPrompt":true,)"
                    R"("capabilities":{"canSendPrompt":true,"assistantKind":"claude-code","extra":[1,2]},)"
                    R"("updatedAtMs":17000000)" +
                    n + R"(,"archived":false,"pendingApprovals":[{"id":"ap-)" + n +
                    R"(","tool":"bash"}],"workspace":{"path":"/home/user/src/project","branch":"main"}})";
        } else {
            body += R"({"thread_id":"thread-)" + n + R"(-1b7e44","assistant_surface":"codex","title":"Fix flaky test )" + n +
                    R"(","assistant_preview":"Running the suite again, then the linters and the type checks.",)"
                    R"("runtime_status":"running","can_send_prompt":false,)"
                    R"("capabilities":{"can_send_prompt":false,"assistant_kind":"codex"},)"
                    R"("updated_at_ms":17000000)" +
                    n +
                    R"(,"archived":false,"pending_approvals":[],)"
                    R"("workspace":{"path":"/home/user/src/other","branch":"fix/flaky"}})";
        }
    }
    body += "]}";
    return body;
}

inline std::string sample_mobile_state(int sessions)
{
    std::string body = R"({"pendingApprovals":[)";
    for (int i = 0; i < sessions; i += 3) {
        if (i > 0)
            body += ',';
        body +=
            R"({"id":"ap-)" + std::to_string(i) + R"(","threadId":"thread-)" + std::to_string(i) + R"(-9f3c2a","tool":"bash"})";
    }
    body += "]}";
    return body;
}

} // namespace korvex::bench
