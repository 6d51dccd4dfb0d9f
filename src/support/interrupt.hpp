#pragma once
// SIGINT as an event: once installed, the handler stays for the rest of the process and an
// interrupt is only acted on while someone waits for it.

#include "support/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace korvex {

class InterruptListener {
public:
    // Installs the SIGINT handler the first time it is called in the process.
    static Result<std::unique_ptr<InterruptListener>> install(boost::asio::any_io_executor executor);

    virtual ~InterruptListener() = default;

    // Forgets interrupts that arrived while nobody waited.
    virtual void discard_pending() = 0;
    // Takes one pending interrupt, without waiting.
    virtual bool take_pending() = 0;
    // Completes when an interrupt is pending (it is not taken), or when the awaiting operation is
    // cancelled; either way without an exception.
    virtual boost::asio::awaitable<void> ready() = 0;
};

} // namespace korvex
