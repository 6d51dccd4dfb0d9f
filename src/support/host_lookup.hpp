#pragma once
// The addresses of a server's host: an IP address as written, a host name through the system's
// resolver. The system's look-up (getaddrinfo) cannot be stopped once it has begun: Asio's
// resolver waits for it when cancelled, and again when its runtime ends. So the look-up runs on a
// thread of its own, and a wait that is cancelled (its time limit passed) ends at once and leaves
// the look-up behind: its answer is dropped when it comes, and nothing waits for it, the end of
// the process neither.

#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <string>
#include <vector>

namespace korvex {

// A look-up of a host name's addresses, which may block for as long as it likes.
using HostLookup = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;

// The system's resolver (getaddrinfo: the hosts file, DNS, as nsswitch says), in its order. Fails
// with "resolve {host}: {reason}".
Result<std::vector<boost::asio::ip::address>> system_host_lookup(const std::string& host);

// `host`'s addresses: an IP address (without brackets) at once, a host name through `lookup` on a
// thread of its own. Cancelling the awaiting coroutine ends the wait at once with "resolve {host}:
// cancelled before an answer" and leaves the look-up behind.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve_host(std::string host, HostLookup lookup);

} // namespace korvex
