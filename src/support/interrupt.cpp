#include "support/interrupt.hpp"

#include "support/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace korvex {

namespace asio = boost::asio;

namespace {

// The self-pipe: the handler writes a byte, the listener reads it. Created once per process and
// never closed: the handler may run at any moment until the process has ended.
Pipe* self_pipe = nullptr;

void on_interrupt(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(self_pipe->write.get(), &byte, 1);
    errno = saved;
}

Result<void> install_handler()
{
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        auto opened = open_pipe(O_NONBLOCK | O_CLOEXEC);
        if (!opened) {
            failure = std::strerror(opened.error());
            return;
        }
        self_pipe = new Pipe(std::move(*opened));
        struct sigaction action{};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &action, nullptr) != 0) {
            failure = std::strerror(errno);
        }
    });
    if (!failure.empty()) {
        return fail(failure);
    }
    return {};
}

class PipeListener final : public InterruptListener {
public:
    PipeListener(asio::any_io_executor executor, UniqueFd fd) : descriptor_(std::move(executor), fd.release()) {}

    void discard_pending() override
    {
        while (take_pending()) {
        }
    }

    bool take_pending() override
    {
        char byte = 0;
        return ::read(descriptor_.native_handle(), &byte, 1) == 1;
    }

    asio::awaitable<void> ready() override
    {
        // Cancelled whenever another event ends a wait first, so once a cycle: an error code, not
        // an exception thrown and caught every time. The caller looks at take_pending() either way.
        const auto [ignored] =
            co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }

private:
    asio::posix::stream_descriptor descriptor_;
};

} // namespace

Result<std::unique_ptr<InterruptListener>> InterruptListener::install(asio::any_io_executor executor)
{
    if (auto installed = install_handler(); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    UniqueFd fd(::fcntl(self_pipe->read.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) {
        return fail(std::strerror(errno));
    }
    return std::make_unique<PipeListener>(std::move(executor), std::move(fd));
}

} // namespace korvex
