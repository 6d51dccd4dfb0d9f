#include "realtime/transport/h3_session.hpp"

namespace korvex {

// Until the HTTP/3 transport is built, its attempt fails at once and the H2 endpoint is tried.
boost::asio::awaitable<Result<SessionCall>> open_h3_session(SessionEndpoint, ClientFrame)
{
    co_return fail("local H3 Session transport is not available in this build");
}

} // namespace korvex
