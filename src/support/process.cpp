#include "support/process.hpp"

#include "support/unique_fd.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <expected>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace korvex {

namespace {

namespace asio = boost::asio;

Error launch_error(int code, const std::string& program)
{
    return Error(os_error_text(code)).context("launch " + program);
}

Error launch_error(const boost::system::error_code& code, const std::string& program)
{
    if (code.category() == boost::system::system_category()) {
        return launch_error(code.value(), program);
    }
    return Error(code.message()).context("launch " + program);
}

std::expected<Pipe, int> child_pipe()
{
    // Close-on-exec, so that no other child started meanwhile keeps a write end open.
    return open_pipe(O_CLOEXEC);
}

// Starts `program` (searched on PATH when it has no "/") with `args`, our environment and folder.
// `out` and `err` become the child's standard output and error when given; the rest is inherited.
std::expected<pid_t, int> start_child(const std::string& program, const std::vector<std::string>& args,
                                      int out = -1, int err = -1)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    struct Setup {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        Setup()
        {
            posix_spawn_file_actions_init(&actions);
            posix_spawnattr_init(&attributes);
        }
        ~Setup()
        {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
        }
    } setup;

    // Children start with default signal handling and nothing blocked: we ignore SIGPIPE, and an
    // ignored signal would otherwise stay ignored in the child across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    int rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(&setup.attributes, &unblocked);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (rc == 0 && out >= 0) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, out, STDOUT_FILENO);
    }
    if (rc == 0 && err >= 0) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, err, STDERR_FILENO);
    }
    // Only the three standard streams go to the child. libcurl and Asio open their sockets without
    // close-on-exec, and a terminal that outlives us must not hold our connections open.
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    }
    pid_t pid = 0;
    if (rc == 0) {
        rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    }
    if (rc != 0) {
        return std::unexpected(rc);
    }
    return pid;
}

pid_t wait_for_exit(pid_t pid, int* status)
{
    pid_t done = 0;
    while ((done = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return done;
}

void* reap(void* pid)
{
    wait_for_exit(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(pid)), nullptr);
    return nullptr;
}

// Collects the exit of a child that nobody awaits, so that it leaves no zombie. A detached thread
// parked in waitpid is the simplest reaper that is correct in every case: it needs no executor
// (start_detached has none, and a run abandoned with its io_context has none left), keeps
// posix_spawnp's own PATH search and exec error report (a double fork would have to redo both with
// async-signal-safe calls only, in a threaded process), and blocks nobody. Its stack is small and
// it ends with the child. Returns false when no thread could be started.
bool reap_in_background(pid_t pid)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, reap, reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
    pthread_attr_destroy(&attributes);
    return rc == 0;
}

// Owns a started child until its exit status has been collected. A run that ends any other way
// (an error, cancellation, its frame destroyed) kills the child and reaps it in the background.
// Killing by pid is safe: an unreaped child's pid cannot be reused.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            if (!reap_in_background(pid_)) {
                wait_for_exit(pid_, nullptr); // no thread to spare: it is dying, wait here
            }
        }
    }
    pid_t pid() const { return pid_; }
    // Collects the exit status of a child that has exited. Either way the pid is no longer ours.
    std::expected<int, int> reap()
    {
        int status = 0;
        const pid_t done = wait_for_exit(std::exchange(pid_, -1), &status);
        if (done < 0) {
            return std::unexpected(errno);
        }
        return status;
    }

private:
    pid_t pid_;
};

asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor& pipe)
{
    std::string data;
    auto [error, size] = co_await asio::async_read(pipe, asio::dynamic_buffer(data), asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::error::eof) {
        throw boost::system::system_error(error);
    }
    co_return data;
}

asio::awaitable<void> discard_to_end(asio::posix::stream_descriptor& pipe)
{
    std::array<char, 16384> chunk;
    while (true) {
        auto [error, size] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof) {
            co_return;
        }
        if (error) {
            throw boost::system::system_error(error);
        }
    }
}

// The error code that a reading task ended with; other exceptions go on up.
boost::system::error_code error_code_of(const std::exception_ptr& thrown)
{
    if (thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const boost::system::system_error& error) {
            return error.code();
        }
    }
    return {};
}

// Runs on a strand of its own, so that the parallel reads and wait below and their cancellation
// never race on the worker threads.
asio::awaitable<Result<ChildOutput>> run_on_strand(std::string program, std::vector<std::string> args)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out_pipe(executor);
    asio::posix::stream_descriptor err_pipe(executor);
    asio::posix::stream_descriptor exit_handle(executor);

    auto out = child_pipe();
    if (!out) {
        co_return std::unexpected(launch_error(out.error(), program));
    }
    auto err = child_pipe();
    if (!err) {
        co_return std::unexpected(launch_error(err.error(), program));
    }
    const auto pid = start_child(program, args, out->write.get(), err->write.get());
    if (!pid) {
        co_return std::unexpected(launch_error(pid.error(), program));
    }
    ChildGuard child(*pid);
    // Our copies of the write ends must go, or the reads below never see the end.
    out->write.reset();
    err->write.reset();

    UniqueFd pidfd(::pidfd_open(child.pid(), 0));
    if (!pidfd.valid()) {
        co_return std::unexpected(launch_error(errno, program));
    }
    boost::system::error_code assigned;
    const auto adopt = [&assigned](asio::posix::stream_descriptor& descriptor, UniqueFd& fd) {
        if (!assigned) {
            descriptor.assign(fd.get(), assigned);
            if (!assigned) {
                fd.release();
            }
        }
    };
    adopt(out_pipe, out->read);
    adopt(err_pipe, err->read);
    adopt(exit_handle, pidfd);
    if (assigned) {
        co_return std::unexpected(launch_error(assigned, program));
    }

    // Both pipes and the exit together, so that a child filling either pipe is never stuck; the
    // first failure (or our own cancellation) cancels the rest.
    auto [order, out_thrown, output, err_thrown, exited] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, read_to_end(out_pipe), asio::deferred),
            asio::co_spawn(executor, discard_to_end(err_pipe), asio::deferred),
            exit_handle.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // Report the failure that came first: the others are then mostly our cancellation of them.
    const std::array<boost::system::error_code, 3> errors = {error_code_of(out_thrown), error_code_of(err_thrown),
                                                             exited};
    boost::system::error_code failure;
    for (const std::size_t part : order) {
        if (errors[part] && !failure) {
            failure = errors[part];
        }
    }
    if (failure) {
        co_return std::unexpected(launch_error(failure, program));
    }
    const auto status = child.reap();
    if (!status) {
        co_return std::unexpected(launch_error(status.error(), program));
    }
    co_return ChildOutput{
        .stdout_bytes = std::move(output),
        .success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0,
    };
}

} // namespace

asio::awaitable<Result<ChildOutput>> run_child(std::string program, std::vector<std::string> args)
{
    // co_spawn hands a cancellation of ours to the child run through its strand.
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(executor), run_on_strand(std::move(program), std::move(args)),
                                      asio::use_awaitable);
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args)
{
    const auto pid = start_child(program, args);
    if (!pid) {
        return std::unexpected(launch_error(pid.error(), program));
    }
    // Without a reaper thread (resources exhausted) the child stays a zombie until we end.
    reap_in_background(*pid);
    return {};
}

} // namespace korvex
