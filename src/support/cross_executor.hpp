#pragma once
// Awaiting work that runs on another executor (a connection's strand, a strand of its own) from a
// coroutine on its own executor:
//
//     Result<Part> part = co_await await_on(connection_strand, connection.next_part(id));
//
// The rules:
// - `work` runs as a coroutine of its own on `executor`; when `executor` is not a strand, on a new
//   strand of it, so that it never runs beside the cancellation requests below. The awaiting
//   coroutine resumes on its own executor (posted there, never inside the work's strand) once
//   `work` has finished, with its value or its exception. T needs no default value.
// - Cancelling the awaiting coroutine (its cancellation slot is emitted, of any type) posts a
//   request onto the work's strand. That request holds the state that both sides own, and emits
//   the work's cancellation there only while `work` has not finished; `work` sees it as any
//   cancellation of its coroutine (the terminal kind passes by default) and decides how to end.
//   So a cancellation never outlives the operation: it cannot run after `work` has finished, nor
//   touch memory of an ended operation, whichever thread emits it and whenever.
// - Without a cancellation, or after it, `work` runs to its end: the awaiting side always gets
//   the work's own outcome (typically an error of its own saying it was cancelled).
// - If the work's context is destroyed before `work` ends, the awaiting coroutine is destroyed
//   with it, as for any Asio operation left pending at shutdown.
//
// Why not `co_await co_spawn(strand, work, use_awaitable)`: Asio 1.81's co_spawn forwards the
// caller's cancellation by dispatching a raw pointer to a signal that lives in the caller's
// cancellation slot; when the work finishes before that dispatched call runs, the caller has
// already cleared its slot and the call emits on freed memory.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvex {

namespace cross_executor_detail {

template <typename Executor> struct is_strand : std::false_type {};
template <typename Inner> struct is_strand<boost::asio::strand<Inner>> : std::true_type {};

template <typename Executor> auto serialized(Executor executor)
{
    if constexpr (is_strand<Executor>::value) {
        return executor;
    } else {
        return boost::asio::make_strand(std::move(executor));
    }
}

// What the awaiting side and the work's strand share. `signal`, `finished` and `thrown` are
// touched on the work's strand only until the awaiting side has been resumed, which then reads
// the outcome.
template <typename T> struct Run {
    boost::asio::cancellation_signal signal;
    bool finished = false;
    std::exception_ptr thrown;
    std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
};

// Installed in the awaiting operation's cancellation slot: asks the work's strand to cancel.
template <typename T, typename Strand> struct CancelRequest {
    std::weak_ptr<Run<T>> run;
    Strand strand;
    void operator()(boost::asio::cancellation_type_t type) const
    {
        if (auto shared = run.lock()) {
            boost::asio::post(strand, [shared = std::move(shared), type] {
                if (!shared->finished) {
                    shared->signal.emit(type);
                }
            });
        }
    }
};

// The work's own coroutine: keeps its outcome in the shared state.
template <typename T> boost::asio::awaitable<void> run_work(std::shared_ptr<Run<T>> run, boost::asio::awaitable<T> work)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
    } else {
        T value = co_await std::move(work);
        run->value.emplace(std::move(value));
    }
}

// Runs on the work's strand once the work has ended: marks it finished (so that no later request
// emits) and resumes the awaiting side on its own executor.
template <typename T, typename Handler, typename Work> struct Finish {
    std::shared_ptr<Run<T>> run;
    Handler handler;
    Work work_guard;
    void operator()(std::exception_ptr thrown)
    {
        run->finished = true;
        run->thrown = std::move(thrown);
        boost::asio::post(work_guard, [handler = std::move(handler)]() mutable {
            // Our request must not outlive the operation in the slot that the awaiting side reuses.
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)();
        });
    }
};

template <typename T, typename Strand> struct Initiation {
    template <typename Handler>
    void operator()(Handler handler, Strand strand, std::shared_ptr<Run<T>> run, boost::asio::awaitable<T> work) const
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.template emplace<CancelRequest<T, Strand>>(std::weak_ptr<Run<T>>(run), strand);
        }
        auto work_guard =
            boost::asio::prefer(boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
        auto spawned = run_work<T>(run, std::move(work));
        auto& signal = run->signal;
        boost::asio::co_spawn(
            strand, std::move(spawned),
            boost::asio::bind_cancellation_slot(signal.slot(), Finish<T, Handler, decltype(work_guard)>{
                                                                   std::move(run), std::move(handler), std::move(work_guard)}));
    }
};

} // namespace cross_executor_detail

// Runs `work` on `executor` (a strand or another executor) and resumes the caller on its own
// executor once `work` has finished (see the rules above).
template <typename T, typename Executor> boost::asio::awaitable<T> await_on(Executor executor, boost::asio::awaitable<T> work)
{
    auto strand = cross_executor_detail::serialized(std::move(executor));
    using Strand = decltype(strand);
    auto run = std::make_shared<cross_executor_detail::Run<T>>();
    const cross_executor_detail::Initiation<T, Strand> initiation;
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        initiation, boost::asio::use_awaitable, std::move(strand), run, std::move(work));
    co_await std::move(operation);
    if (run->thrown) {
        std::rethrow_exception(run->thrown);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*run->value);
    }
}

} // namespace korvex
