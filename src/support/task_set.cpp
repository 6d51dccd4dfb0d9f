/*
 * Runs each spawned coroutine on its own strand and records it in a locked map with its
 * cancellation signal. Its completion handler turns the outcome into a TaskEnd and sends it
 * through a concurrent channel. The owner drains that channel with collect_finished() or
 * next_finished() and keeps size, started minus collected, without a lock. abort_all() posts a
 * terminal cancellation to each running task's strand; the destructor does that and then closes
 * the channel. Each handler holds the State, so a task that ends after its TaskSet is gone still
 * has somewhere to report.
 */
#include "support/task_set.hpp"

#include "support/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

namespace korvex {

namespace asio = boost::asio;

std::string TaskEnd::describe() const
{
    const std::string task = "task " + std::to_string(id);
    switch (kind) {
    case Kind::Cancelled: return task + " was cancelled";
    case Kind::Panicked:
        return panic_message ? task + " panicked with message " + quote_text(*panic_message) : task + " panicked";
    case Kind::Completed: break;
    }
    return task + " completed";
}

struct TaskSet::State {
    using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TaskEnd)>;

    // The channel buffers up to MAX_UNCOLLECTED ends, so a completion handler's try_send needs no
    // receiver waiting.
    explicit State(asio::any_io_executor executor) : workers(std::move(executor)), ends(workers, MAX_UNCOLLECTED) {}

    // The set never holds more ended-but-uncollected tasks than this; the loop keeps it far smaller.
    static constexpr std::size_t MAX_UNCOLLECTED = 4096;

    asio::any_io_executor workers;
    EndChannel ends;
    std::mutex lock;
    std::uint64_t next_id = 1;
    std::size_t size = 0; // touched by the owner only
    // Per running task: its strand and its cancellation signal (emitted on that strand only).
    struct Running {
        asio::strand<asio::any_io_executor> strand;
        std::shared_ptr<asio::cancellation_signal> cancel;
    };
    std::map<std::uint64_t, Running> running; // guarded by lock
};

TaskSet::TaskSet(asio::any_io_executor workers) : state_(std::make_shared<State>(std::move(workers))) {}

TaskSet::~TaskSet()
{
    abort_all();
    state_->ends.close();
}

void TaskSet::spawn(asio::awaitable<void> task)
{
    // Each task gets a fresh strand, so abort_all can later post its cancellation onto the strand
    // the task runs on.
    auto strand = asio::make_strand(state_->workers);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
        const std::scoped_lock guard(state_->lock);
        // Ids start at 1 and are taken under the lock, so spawns from two threads never share one.
        id = state_->next_id++;
        state_->running.emplace(id, State::Running{strand, cancel});
    }
    // Counted before the task starts, so a task that ends at once is already counted when its end
    // is collected.
    ++state_->size;
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(cancel->slot(), [state = state_, id, cancel](std::exception_ptr error) {
                       TaskEnd end{.id = id, .kind = TaskEnd::Kind::Completed, .panic_message = std::nullopt};
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const boost::system::system_error& failure) {
                               // operation_aborted counts as cancellation; any other system error
                               // is a panic carrying its text.
                               end.kind = failure.code() == asio::error::operation_aborted ? TaskEnd::Kind::Cancelled
                                                                                           : TaskEnd::Kind::Panicked;
                               if (end.kind == TaskEnd::Kind::Panicked) {
                                   end.panic_message = failure.what();
                               }
                           } catch (const std::exception& failure) {
                               end.kind = TaskEnd::Kind::Panicked;
                               end.panic_message = failure.what();
                           } catch (...) {
                               // An exception not derived from std::exception gives a panic with
                               // no message.
                               end.kind = TaskEnd::Kind::Panicked;
                           }
                       }
                       {
                           const std::scoped_lock guard(state->lock);
                           // Erased before the end is sent, so abort_all never posts to a task
                           // whose end may already be collected.
                           state->running.erase(id);
                       }
                       state->ends.try_send(boost::system::error_code{}, std::move(end));
                   }));
}

std::size_t TaskSet::size() const
{
    return state_->size;
}

std::vector<TaskEnd> TaskSet::collect_finished()
{
    std::vector<TaskEnd> ended;
    while (state_->ends.try_receive([&](boost::system::error_code, TaskEnd end) { ended.push_back(std::move(end)); })) {
    }
    // Every end received was counted by spawn, so size stays started minus collected.
    state_->size -= ended.size();
    return ended;
}

asio::awaitable<std::optional<TaskEnd>> TaskSet::next_finished()
{
    // With nothing running or uncollected no end can arrive, so waiting would never finish.
    if (state_->size == 0) {
        co_return std::nullopt;
    }
    auto [error, end] = co_await state_->ends.async_receive(asio::as_tuple(asio::use_awaitable));
    // An error here means the channel closed or the wait itself was cancelled.
    if (error) {
        co_return std::nullopt;
    }
    --state_->size;
    co_return end;
}

void TaskSet::abort_all()
{
    const std::scoped_lock guard(state_->lock);
    for (auto& [id, task] : state_->running) {
        // The signal is emitted on the task's own strand, where its slot is used, rather than on
        // the caller's thread.
        asio::post(task.strand, [cancel = task.cancel] { cancel->emit(asio::cancellation_type::terminal); });
    }
}

} // namespace korvex
