#include "support/process.hpp"

#include "support/cross_executor.hpp"
#include "support/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <expected>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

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

// exec takes C strings: a NUL byte inside an argument would end it there, and the child would
// run with another argument than the one we were given (another session, another file).
Result<void> check_arguments(const std::string& program, const std::vector<std::string>& args)
{
    if (program.find('\0') != std::string::npos) {
        return std::unexpected(Error("the program name holds a NUL byte").context("launch " + program));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('\0') != std::string::npos) {
            return std::unexpected(Error("argument " + std::to_string(i + 1) + " holds a NUL byte").context("launch " + program));
        }
    }
    return {};
}

// Moves a descriptor above the three standard ones, so that placing the child's streams never
// overwrites another descriptor the child still needs (our own standard streams may be closed,
// and then a new pipe takes their numbers).
std::expected<UniqueFd, int> above_standard_streams(UniqueFd fd)
{
    if (fd.get() > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return std::unexpected(errno);
    }
    return UniqueFd(moved);
}

std::expected<Pipe, int> child_pipe()
{
    // Close-on-exec, so that no other child started meanwhile keeps a write end open.
    auto pipe = open_pipe(O_CLOEXEC);
    if (!pipe) {
        return std::unexpected(pipe.error());
    }
    auto write = above_standard_streams(std::move(pipe->write));
    if (!write) {
        return std::unexpected(write.error());
    }
    return Pipe{std::move(pipe->read), std::move(*write)};
}

struct ChildSetup {
    const char* program;
    char* const* argv;
    std::size_t argc = 0;
    int out = -1; // the child's standard output and error when set; otherwise inherited
    int err = -1;
    bool detached = false;
};

// What the child shares with the thread that starts it: that thread waits in clone until the
// child has called exec or ended, so the child can leave the errno of a failed step here.
struct CloneRequest {
    const ChildSetup* setup;
    pid_t parent;
    int error;
};

// The child's code runs on a stack that the address sanitizer does not know as any thread's: it
// must neither poison frames there nor unpoison "its" thread's stack before _exit, which is the
// waiting parent thread's.
#define KORVEX_CHILD_CODE __attribute__((no_sanitize_address, noinline))

[[noreturn]] KORVEX_CHILD_CODE void report_and_exit(CloneRequest& request, int code)
{
    *static_cast<volatile int*>(&request.error) = code;
    ::_exit(127);
}

// The child between clone and exec. It runs on our memory, on a stack of its own, while the
// thread that started it waits: only async-signal-safe calls, and nothing written that the
// parent's other threads read (errno aside, which is the waiting thread's own). Its signal
// handlers are its own copy. glibc's execvp searches PATH without allocating.
[[noreturn]] KORVEX_CHILD_CODE void become_child(CloneRequest& request)
{
    const ChildSetup& setup = *request.setup;
    if (setup.detached) {
        ::setsid();
    } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        report_and_exit(request, errno);
    } else if (::getppid() != request.parent) {
        ::_exit(127); // we died before the signal was armed: nobody is left to run this for
    }
    if ((setup.out >= 0 && ::dup2(setup.out, STDOUT_FILENO) < 0) || (setup.err >= 0 && ::dup2(setup.err, STDERR_FILENO) < 0)) {
        report_and_exit(request, errno);
    }
    // Only the three standard streams go to the child. libcurl and Asio open their sockets without
    // close-on-exec, and a terminal that outlives us must not hold our connections open.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    // Default handling and nothing blocked: exec keeps ignored signals ignored (we ignore SIGPIPE),
    // and our handlers must not run here once the mask is lifted.
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current{};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            (current.sa_handler != SIG_IGN || signal == SIGPIPE)) {
            ::sigaction(signal, &defaults, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(setup.program, setup.argv);
    report_and_exit(request, errno);
}

KORVEX_CHILD_CODE int child_main(void* request)
{
    become_child(*static_cast<CloneRequest*>(request));
}

// The stack a child runs on until exec: mapped once and kept by the one thread that starts
// children, grown when a longer argument list needs more, with a guard page below it so that an
// overflow faults instead of writing into our memory.
class ChildStack {
public:
    ChildStack() = default;
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() { release(); }

    // The top of a stack of at least `size` bytes, or the errno of the failed mapping.
    std::expected<char*, int> top(std::size_t size)
    {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        size = (size + page - 1) / page * page;
        if (size > usable_) {
            release();
            void* mapped = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (mapped == MAP_FAILED) {
                return std::unexpected(errno);
            }
            if (::mprotect(mapped, page, PROT_NONE) != 0) {
                const int code = errno;
                ::munmap(mapped, size + page);
                return std::unexpected(code);
            }
            base_ = static_cast<char*>(mapped);
            mapped_ = size + page;
            usable_ = size;
        }
        return base_ + mapped_;
    }

private:
    void release()
    {
        if (base_ != nullptr) {
            ::munmap(base_, mapped_);
        }
        base_ = nullptr;
        mapped_ = 0;
        usable_ = 0;
    }

    char* base_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t usable_ = 0;
};

// Room for the child's own frames (sanitizer builds need several times more than a plain one),
// PATH search buffers and the argument list that a script's interpreter is given.
constexpr std::size_t CHILD_STACK_BYTES = 64 * 1024;

// Starts the child the way posix_spawn does: a clone sharing our memory, this thread held until
// the child has called exec or ended, so no page table is copied however large the process is.
// The pid once the exec has succeeded, or the errno of the failed step.
std::expected<pid_t, int> fork_child(const ChildSetup& setup, ChildStack& stack)
{
    const auto top = stack.top(CHILD_STACK_BYTES + (setup.argc + 3) * sizeof(char*));
    if (!top) {
        return std::unexpected(top.error());
    }
    CloneRequest request{.setup = &setup, .parent = ::getpid(), .error = 0};
    const pid_t pid = ::clone(child_main, *top, CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    if (pid < 0) {
        return std::unexpected(errno);
    }
    const int error = *static_cast<volatile int*>(&request.error);
    if (error == 0) {
        return pid;
    }
    // The child ended without exec: collect it here, it is gone or about to be.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
}

// Every child is started on this one thread, which lives as long as the process: the parent-death
// signal fires when the thread that started the child ends, not the process, and the threads of
// an Asio pool come and go with their pool. It blocks every signal, so none is handled on it and
// each child starts with all of them blocked until it has reset their handling.
class Spawner {
public:
    // The process's spawner, started on first use; none when no thread could be started.
    static Spawner* instance()
    {
        // Never destroyed: the thread may still wait on it while the process exits.
        static Spawner* const spawner = start();
        return spawner;
    }

    std::expected<pid_t, int> spawn(const ChildSetup& setup)
    {
        Request request{.setup = setup, .answer = std::nullopt};
        std::unique_lock lock(lock_);
        queue_.push_back(&request);
        wake_.notify_one();
        answered_.wait(lock, [&request] { return request.answer.has_value(); });
        return *request.answer;
    }

private:
    struct Request {
        ChildSetup setup;
        std::optional<std::expected<pid_t, int>> answer;
    };

    static Spawner* start()
    {
        auto* spawner = new Spawner;
        try {
            std::thread([spawner] { spawner->serve(); }).detach();
        } catch (const std::system_error&) {
            delete spawner;
            return nullptr;
        }
        return spawner;
    }

    [[noreturn]] void serve()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(lock_);
        while (true) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Request* request = queue_.front();
            queue_.pop_front();
            lock.unlock();
            auto answer = fork_child(request->setup, stack_);
            lock.lock();
            request->answer = answer;
            answered_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable answered_;
    std::deque<Request*> queue_;
    ChildStack stack_; // the serving thread's alone
};

std::expected<pid_t, int> start_child(const std::string& program, const std::vector<std::string>& args, bool detached,
                                      int out = -1, int err = -1)
{
    Spawner* spawner = Spawner::instance();
    if (spawner == nullptr) {
        return std::unexpected(EAGAIN);
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return spawner->spawn(ChildSetup{
        .program = program.c_str(), .argv = argv.data(), .argc = argv.size() - 1, .out = out, .err = err, .detached = detached});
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
// (start_detached has none, and a run abandoned with its io_context has none left) and blocks
// nobody. Its stack is small and it ends with the child. Returns false when no thread could be
// started.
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
    const auto pid = start_child(program, args, false, out->write.get(), err->write.get());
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
    // first failure (or our own cancellation) cancels the rest. The reads run on this very strand,
    // where every cancellation of them is emitted too: co_spawn forwards it inline, never later.
    auto [order, out_thrown, output, err_thrown, exited] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, read_to_end(out_pipe), asio::deferred),
            asio::co_spawn(executor, discard_to_end(err_pipe), asio::deferred),
            exit_handle.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // Report the failure that came first: the others are then mostly our cancellation of them.
    const std::array<boost::system::error_code, 3> errors = {error_code_of(out_thrown), error_code_of(err_thrown), exited};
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
    if (auto checked = check_arguments(program, args); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    // A cancellation of ours reaches the child run on its strand, and only while it runs.
    const auto executor = co_await asio::this_coro::executor;
    auto run = run_on_strand(std::move(program), std::move(args));
    Result<ChildOutput> output = co_await await_on(asio::make_strand(executor), std::move(run));
    co_return output;
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args)
{
    if (auto checked = check_arguments(program, args); !checked) {
        return checked;
    }
    const auto pid = start_child(program, args, true);
    if (!pid) {
        return std::unexpected(launch_error(pid.error(), program));
    }
    // Without a reaper thread (resources exhausted) the child stays a zombie until we end.
    reap_in_background(*pid);
    return {};
}

} // namespace korvex
