#pragma once
// A completion that arrives on a foreign thread (a library's own thread: sdbus-c++'s event loop)
// and resumes an Asio operation on the awaiting side's executor.
//
// Create the operation with `async_foreign<T>`: its start function receives a ForeignCompletion<T>
// and hands it to the library; whoever holds it later completes it, from any thread:
//
//     Result<int> answer = co_await async_foreign<int>(
//         [&](ForeignCompletion<int> completion) { library.start(request, std::move(completion)); },
//         boost::asio::use_awaitable);
//
//     // later, on the library's thread:
//     completion.complete(42);                 // or completion.complete(fail("no answer"));
//
// The rules:
// - The start function runs once, on the awaiting side's thread, when the operation is initiated
//   (with use_awaitable: when it is awaited; with a callback: inside the async_foreign call).
// - `complete` may be called from any thread (a ForeignCompletion is one owner's object, like any
//   other: two threads must not use the same one at once). The first completion counts; later ones
//   do nothing and return false. A ForeignCompletion is also a function object taking Result<T>, so
//   it can be handed over as a callback (std::move_only_function<void(Result<T>)>).
// - The handler never runs inside `complete`: it is posted to its associated executor (the awaiting
//   coroutine's), so a coroutine always resumes on its own executor. Until the handler has run, that
//   executor's context counts the operation as outstanding work and does not run out of work.
// - No handler is ever dropped: destroying a ForeignCompletion that was not completed completes its
//   handler with the error FOREIGN_COMPLETION_DROPPED (from the destroying thread, posted as above).
//   The foreign side therefore has to complete or destroy every completion before the awaiting
//   executor's context is destroyed (for instance: stop the library's thread in that context's
//   shutdown, as the tray service does).
// - Cancellation: cancelling the awaiting operation (its cancellation slot is emitted, of any type:
//   terminal, partial or total) does not complete the handler by itself, because the library may
//   still be using what the operation lent it (buffers, a context). Instead the function given to
//   `on_cancel` runs, at most once and only while the completion is pending, on the thread that
//   emitted the cancellation; it must not wait, and should make the library finish soon (cancel
//   its request), which then completes the operation as usual, typically with an
//   error. A cancellation that comes before `on_cancel` is called is remembered and runs the function
//   as soon as it is given. Without `on_cancel` a cancellation changes nothing: the operation runs to
//   its end. The function may run while the library completes on its own thread; on a serialized
//   executor (one thread, or a strand) it never runs after the handler has.

#include "support/error.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace korvex {

// The error a handler receives when its ForeignCompletion was destroyed without being completed.
inline constexpr std::string_view FOREIGN_COMPLETION_DROPPED = "the operation was dropped without a result";

namespace foreign_completion_detail {

// What the completing side and the awaiting side's cancellation slot share: who completes, and the
// cancellation hook. Thread-safe.
class Core {
public:
    // True for the first caller only: that caller delivers the result. The hook is dropped.
    bool claim();
    // The awaiting side asked to cancel: runs the hook once, or remembers it for a later hook.
    void request_cancel();
    void set_cancel_hook(std::move_only_function<void()> hook);

private:
    std::mutex lock_;
    bool claimed_ = false;
    bool cancel_requested_ = false;
    std::move_only_function<void()> hook_;
};

// Installed in the awaiting operation's cancellation slot.
struct CancelForwarder {
    std::weak_ptr<Core> core;
    void operator()(boost::asio::cancellation_type_t /*type*/) const
    {
        if (const auto shared = core.lock()) {
            shared->request_cancel();
        }
    }
};

} // namespace foreign_completion_detail

template <class T> class ForeignCompletion {
public:
    // Takes over an Asio completion handler with the signature void(Result<T>). async_foreign does
    // this; call it directly only from an initiation function of your own.
    template <class Handler> static ForeignCompletion from_handler(Handler handler)
    {
        auto state = std::make_shared<State>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.template emplace<foreign_completion_detail::CancelForwarder>(
                std::weak_ptr<foreign_completion_detail::Core>(state));
        }
        auto work =
            boost::asio::prefer(boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
        state->deliver = [handler = std::move(handler), work = std::move(work)](Result<T> outcome) mutable {
            boost::asio::post(work, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                // Our forwarder must not outlive the operation in the slot the handler's owner reuses.
                boost::asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(std::move(outcome));
            });
        };
        return ForeignCompletion(std::move(state));
    }

    ForeignCompletion(ForeignCompletion&&) noexcept = default;
    ForeignCompletion& operator=(ForeignCompletion&& other) noexcept
    {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ForeignCompletion(const ForeignCompletion&) = delete;
    ForeignCompletion& operator=(const ForeignCompletion&) = delete;
    ~ForeignCompletion() { drop(); }

    // Completes the operation; false when it was already completed (or this one was moved from).
    bool complete(Result<T> outcome)
    {
        const auto state = std::move(state_);
        if (!state || !state->claim()) {
            return false;
        }
        auto deliver = std::move(state->deliver);
        deliver(std::move(outcome));
        return true;
    }
    void operator()(Result<T> outcome) { complete(std::move(outcome)); }

    // What to do when the awaiting side cancels (see the rules above).
    void on_cancel(std::move_only_function<void()> hook)
    {
        // Held here too: the hook may complete this very completion before set_cancel_hook returns.
        if (const auto state = state_) {
            state->set_cancel_hook(std::move(hook));
        }
    }

private:
    struct State : foreign_completion_detail::Core {
        std::move_only_function<void(Result<T>)> deliver; // touched only by the one who claimed
    };

    explicit ForeignCompletion(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void drop()
    {
        if (state_) {
            complete(std::unexpected(Error(std::string(FOREIGN_COMPLETION_DROPPED))));
        }
    }

    std::shared_ptr<State> state_;
};

// Starts an operation that a foreign thread completes: `start(ForeignCompletion<T>)` runs at once;
// the operation completes with Result<T> when the completion does (see the rules above).
template <class T, class Start, class CompletionToken> auto async_foreign(Start start, CompletionToken&& token)
{
    return boost::asio::async_initiate<CompletionToken, void(Result<T>)>(
        [](auto handler, Start start_now) { start_now(ForeignCompletion<T>::from_handler(std::move(handler))); }, token,
        std::move(start));
}

} // namespace korvex
