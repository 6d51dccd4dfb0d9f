/*
 * Turns a host into a list of addresses. An IP literal is parsed on the spot. A name goes to a
 * look-up running on a detached thread. The thread stores its answer in a shared PendingAnswer
 * under its mutex and then closes the write end of a non-blocking pipe. The awaiting coroutine
 * reads the other end and takes end-of-file as the sign that the answer is in place. The two sides
 * share only the PendingAnswer, through a shared_ptr, and the pipe, so a cancelled waiter can
 * return and drop its end while the thread finishes later on its own.
 */
#include "support/host_lookup.hpp"

#include "support/unique_fd.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace korvex {

namespace asio = boost::asio;

namespace {

using Addresses = std::vector<asio::ip::address>;

// The answer, handed from the look-up's thread to the awaiting side, if that still waits.
struct PendingAnswer {
    // Guards `answer`, which the thread writes and the waiter reads after end-of-file.
    std::mutex lock;
    std::optional<Result<Addresses>> answer;
};

} // namespace

Result<Addresses> system_host_lookup(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one entry per address
    addrinfo* found = nullptr;
    // No service name is asked for, so each entry carries only an address with port zero.
    const int rv = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rv != 0) {
        // EAI_SYSTEM leaves the reason in errno; any other code has its own text from
        // gai_strerror.
        return fail("resolve " + host + ": " + (rv == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rv))));
    }
    // Owning the list from here frees it on every return below, the "no address" failure included.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    Addresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            // s_addr holds network byte order; ntohl turns it into the host-order integer that
            // address_v4 takes.
            addresses.emplace_back(asio::ip::address_v4(ntohl(ipv4->sin_addr.s_addr)));
        } else if (entry->ai_family == AF_INET6) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), ipv6->sin6_addr.s6_addr, bytes.size());
            // The scope id is kept, so a link-local IPv6 address still names its interface.
            addresses.emplace_back(asio::ip::address_v6(bytes, ipv6->sin6_scope_id));
        }
    }
    // Entries of other families are skipped, so a list with no IPv4 or IPv6 entry becomes a
    // failure instead of an empty success.
    if (addresses.empty()) {
        return fail("resolve " + host + ": no address");
    }
    return addresses;
}

asio::awaitable<Result<Addresses>> resolve_host(std::string host, HostLookup lookup)
{
    boost::system::error_code ec;
    // Only a literal parses without error; a host name sets `ec` and goes on to the thread below.
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        co_return Addresses{literal};
    }
    // The thread says "answered" by closing its end of a pipe, which raises no SIGPIPE whether or
    // not the awaiting side still reads: it touches nothing that side may have let go of.
    std::expected<Pipe, int> pipe = open_pipe(O_CLOEXEC | O_NONBLOCK);
    if (!pipe) {
        co_return fail("resolve " + host + ": " + os_error_text(pipe.error()));
    }
    const auto executor = co_await asio::this_coro::executor;
    // The read end moves into Asio, which lets the wait below be cancelled; the write end goes to
    // the thread.
    asio::posix::stream_descriptor answered(executor, pipe->read.release());
    auto pending = std::make_shared<PendingAnswer>();
    try {
        // The thread owns copies of the host, the look-up and the shared PendingAnswer, so it
        // touches nothing in this coroutine's frame.
        std::thread([pending, lookup = std::move(lookup), host, done = std::move(pipe->write)]() mutable {
            Result<Addresses> answer;
            try {
                answer = lookup(host);
            } catch (const std::exception& error) {
                answer = fail("resolve " + host + ": " + error.what());
            }
            {
                const std::lock_guard guard(pending->lock);
                pending->answer = std::move(answer);
            }
            // The write end closes only after the answer is stored, so end-of-file on the reader
            // always finds it set.
            done.reset();
        }).detach();
    } catch (const std::system_error& error) {
        // A thread that cannot start is reported as a failed look-up.
        co_return fail("resolve " + host + ": " + error.what());
    }
    std::array<char, 1> byte{};
    // The thread never writes to the pipe, so a successful read ends with eof; a cancelled wait
    // ends with operation_aborted.
    co_await answered.async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, ec));
    if (ec != asio::error::eof) {
        co_return fail("resolve " + host + ": " +
                       (ec == asio::error::operation_aborted ? "cancelled before an answer" : ec.message()));
    }
    Result<Addresses> answer;
    {
        const std::lock_guard guard(pending->lock);
        // After eof the thread has already set the optional, so it can be read without a check.
        answer = std::move(*pending->answer);
    }
    co_return answer;
}

} // namespace korvex
