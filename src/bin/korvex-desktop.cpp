// Process entry: builds the runtime, runs the companion, reports its end as an exit status.

#include "linux_desktop/companion.hpp"
#include "linux_desktop/options.hpp"
#include "support/malloc_arenas.hpp"
#include "support/pending_releases.hpp"
#include "support/status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr int EXIT_PANIC = 101;

// The workers' tasks wait on the desktop and the network almost all their lives: two keep a reply
// from waiting behind another task's handshake, and every thread more was started on the way to the
// first request (about 60 us each) and then idled.
constexpr unsigned MAX_WORKER_THREADS = 2;

// Closing a released call is one datagram sent on its strand: this is ample, and bounds the exit.
constexpr std::chrono::milliseconds RELEASE_FLUSH_LIMIT{500};

int panic(std::string_view what)
{
    korvex::write_stderr("korvex-desktop: " + std::string(what) + "\n");
    return EXIT_PANIC;
}

} // namespace

int main(int argc, char** argv)
{
    korvex::bound_malloc_arenas();
    // A write to a pipe without a reader must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);

    std::optional<boost::asio::io_context> loop;
    std::optional<boost::asio::io_context> workers;
    std::vector<std::jthread> threads;
    try {
        loop.emplace(1);
        workers.emplace();
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1U, MAX_WORKER_THREADS);
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([&workers] {
                const auto guard = boost::asio::make_work_guard(*workers);
                workers->run();
            });
        }
    } catch (const std::exception& error) {
        return panic(std::string("Failed building the Runtime: ") + error.what());
    }

    std::optional<korvex::Result<korvex::CompanionEnd>> result;
    std::exception_ptr panicked;
    boost::asio::co_spawn(*loop, korvex::run_desktop_companion(std::move(arguments), workers->get_executor()),
                          [&](std::exception_ptr error, korvex::Result<korvex::CompanionEnd> outcome) {
                              panicked = error;
                              result = std::move(outcome);
                          });
    try {
        loop->run();
    } catch (const std::exception& error) {
        panicked = std::current_exception();
    }

    // Shut the runtime down: tasks still alive are dropped with it. Calls released on the way out
    // are closed on the wire first, so that no server holds them until its idle time-out.
    korvex::flush_pending_releases(RELEASE_FLUSH_LIMIT);
    workers->stop();
    threads.clear();

    if (panicked) {
        try {
            std::rethrow_exception(panicked);
        } catch (const std::exception& error) {
            return panic(std::string("main task panicked: ") + error.what());
        } catch (...) {
            return panic("main task panicked");
        }
    }
    if (!result) {
        // Its coroutine was destroyed before it could finish: a fault of ours, never a quiet exit.
        return panic("main task ended without a result");
    }
    if (!*result) {
        korvex::write_stderr(result->error().report());
        return 1;
    }
    if (**result == korvex::CompanionEnd::HelpRequested) {
        korvex::write_stdout(korvex::USAGE);
    }
    return 0;
}
