#include "realtime/transport/h2_session.hpp"

namespace korvex {

boost::asio::awaitable<Result<SessionCall>> open_h2_session(SessionEndpoint, ClientFrame)
{
    co_return fail("local H2 Session transport is not available in this build");
}

} // namespace korvex
