#pragma once
// The open Session call that a transport attempt hands back, on either transport.

#include "realtime/command_queue.hpp"
#include "realtime/realtime_client.hpp"

namespace korvex {

// Held as a whole until the acknowledgement wait has ended: the request stream stays open (no
// half-close) while `sender` lives, and the connection while `client` lives. The members are
// declared so that destruction releases the response stream first and the sender last.
struct SessionCall {
    CommandSender sender;
    KorvexRealtimeClient client;
    SessionResponses responses;
};

} // namespace korvex
