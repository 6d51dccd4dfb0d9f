/*
 * Throws operation_aborted from inside a coroutine when its cancellation state shows any
 * cancellation, so a caller can stop at that point.
 */
#include "support/cancellation.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace korvex {

boost::asio::awaitable<void> throw_if_cancelled()
{
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

} // namespace korvex
