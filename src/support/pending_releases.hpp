#pragma once
// Connection and stream releases that were handed to a strand and have not run yet, across the
// process. A connection's owner lets go on its own thread and the goodbye (RST_STREAM, GOAWAY,
// CONNECTION_CLOSE) goes out later on the connection's strand; the end of the process waits for
// those, or a server would hold the call until its idle time-out.
//
//     asio::post(strand, [state, ticket = ReleaseTicket()] { state->release(); });
//     ...
//     flush_pending_releases(limit); // in main, before the runtime's threads stop

#include <chrono>

namespace korvex {

// One pending release: counted from its making until it is destroyed (after it ran, or dropped
// unrun with the strand's queue).
class ReleaseTicket {
public:
    ReleaseTicket();
    ReleaseTicket(ReleaseTicket&& other) noexcept;
    ReleaseTicket& operator=(ReleaseTicket&&) = delete;
    ReleaseTicket(const ReleaseTicket&) = delete;
    ReleaseTicket& operator=(const ReleaseTicket&) = delete;
    ~ReleaseTicket();

private:
    bool held_ = true;
};

// Waits until every ticket made so far has ended, for at most `limit`; false when some remain.
bool flush_pending_releases(std::chrono::milliseconds limit);

} // namespace korvex
