#pragma once
// A set of tasks running on the worker threads: the loop starts them, collects their ends without
// waiting, aborts them all and waits for them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

struct TaskEnd {
    enum class Kind { Completed, Cancelled, Panicked };
    std::uint64_t id = 0;
    Kind kind = Kind::Completed;
    std::optional<std::string> panic_message; // what() of the uncaught exception, when there was one

    bool abnormal() const { return kind != Kind::Completed; }
    // "task {id} was cancelled", "task {id} panicked", "task {id} panicked with message \"...\"".
    std::string describe() const;
};

class TaskSet {
public:
    explicit TaskSet(boost::asio::any_io_executor workers);
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts `task` on its own strand of the workers.
    void spawn(boost::asio::awaitable<void> task);

    // Tasks started and not yet collected, whether or not they have ended.
    std::size_t size() const;

    // Removes and returns every task that has ended, without waiting.
    std::vector<TaskEnd> collect_finished();

    // Waits for the next task to end and removes it; nothing when the set is empty.
    boost::asio::awaitable<std::optional<TaskEnd>> next_finished();

    // Asks every running task to stop at its next point of waiting.
    void abort_all();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace korvex
