#pragma once
// What reply tests and benchmarks send and answer: one notification of a replyable session, the
// control plane's acknowledgement of a command and its heartbeat.

#include "korvex/v1/frames.pb.h"
#include "realtime/session_notification.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::testing {

inline const std::string SAMPLE_NOTIFICATION_KEY = "0123456789abcdef0123456789abcdef";
// The client mutation id a reply to the sample notification carries.
inline const std::string SAMPLE_MUTATION_ID = "linux-notification-reply-" + SAMPLE_NOTIFICATION_KEY;

inline const SessionNotification& sample_notification()
{
    static const SessionNotification instance{
        .target = {.thread_id = "thread-1", .reply_surface = "codex", .open_surface = "codex"},
        .notification_key = SAMPLE_NOTIFICATION_KEY,
        .title = "t",
        .body = "b"};
    return instance;
}

// A ServerFrame holding a CommandAck, serialised as the server sends it.
inline std::string command_ack_bytes(std::string_view mutation_id, bool accepted = true, std::string_view reason = "",
                                     std::int64_t ack_seq = 0)
{
    v1::ServerFrame frame;
    v1::CommandAck& ack = *frame.mutable_command_ack();
    ack.set_accepted(accepted);
    ack.set_client_mutation_id(std::string(mutation_id));
    ack.set_reject_reason(std::string(reason));
    ack.set_ack_seq(ack_seq);
    return frame.SerializeAsString();
}

// A ServerFrame holding a heartbeat, serialised.
inline std::string heartbeat_bytes()
{
    v1::ServerFrame frame;
    frame.mutable_heartbeat();
    return frame.SerializeAsString();
}

} // namespace korvex::testing
