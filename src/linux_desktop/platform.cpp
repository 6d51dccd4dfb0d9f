#include "linux_desktop/platform.hpp"

#include "support/status.hpp"
#include "support/utf8.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace korvex {

namespace {

namespace asio = boost::asio;

constexpr std::string_view NOTIFY_SEND_MISSING =
    "notify-send is missing; install libnotify tools to enable Linux notifications";
constexpr std::string_view CLI_MISSING =
    "korvex is missing from PATH; install the Korvex CLI before starting the companion";
constexpr std::string_view TERMINAL_MISSING =
    "no supported terminal is available; install x-terminal-emulator, gnome-terminal, konsole, kitty, or alacritty";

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

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, int> make_pipe()
{
    // Close-on-exec, so that no other child started meanwhile keeps a write end open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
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
// (spawn_program has none, and a run abandoned with its io_context has none left), keeps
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
asio::awaitable<Result<ProgramOutput>> run_child(std::string program, std::vector<std::string> args)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out_pipe(executor);
    asio::posix::stream_descriptor err_pipe(executor);
    asio::posix::stream_descriptor exit_handle(executor);

    auto out = make_pipe();
    if (!out) {
        co_return std::unexpected(launch_error(out.error(), program));
    }
    auto err = make_pipe();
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
    if (pidfd.get() < 0) {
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
    co_return ProgramOutput{
        .stdout_text = utf8_lossy(output),
        .success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0,
    };
}

std::optional<std::string_view> separator(TerminalKind kind)
{
    switch (kind) {
    case TerminalKind::GnomeTerminal:
        return "--";
    case TerminalKind::Kitty:
        return std::nullopt;
    case TerminalKind::XTerminalEmulator:
    case TerminalKind::Konsole:
    case TerminalKind::Alacritty:
        break;
    }
    return "-e";
}

} // namespace

bool LinuxPlatform::program_available(std::string_view program) const
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    // Every piece between colons is an entry; an empty one is the current folder (the bare name).
    std::string_view entries(path);
    while (true) {
        const std::size_t colon = entries.find(':');
        const std::string_view entry = entries.substr(0, colon);
        std::string candidate(entry);
        if (!candidate.empty()) {
            candidate += '/';
        }
        candidate += program;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        entries.remove_prefix(colon + 1);
    }
}

asio::awaitable<Result<ProgramOutput>> LinuxPlatform::run_program(std::string program, std::vector<std::string> args)
{
    // co_spawn hands a cancellation of ours to the child run through its strand.
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(executor), run_child(std::move(program), std::move(args)),
                                      asio::use_awaitable);
}

Result<void> LinuxPlatform::spawn_program(const std::string& program, const std::vector<std::string>& args)
{
    const auto pid = start_child(program, args);
    if (!pid) {
        return std::unexpected(launch_error(pid.error(), program));
    }
    // Without a reaper thread (resources exhausted) the child stays a zombie until we end.
    reap_in_background(*pid);
    return {};
}

ToolProbe probe_tools(const DesktopPlatform& platform)
{
    ToolProbe tools;
    tools.notify_send = platform.program_available("notify-send");
    tools.cli = platform.program_available("korvex");
    for (const char* dialog : {"zenity", "kdialog"}) {
        if (platform.program_available(dialog)) {
            tools.dialog = dialog;
            break;
        }
    }
    for (const auto kind : {TerminalKind::XTerminalEmulator, TerminalKind::GnomeTerminal, TerminalKind::Konsole,
                            TerminalKind::Kitty, TerminalKind::Alacritty}) {
        if (platform.program_available(terminal_program(kind))) {
            tools.terminal = kind;
            break;
        }
    }
    tools.systemctl = platform.program_available("systemctl");
    return tools;
}

std::string tool_report(const ToolProbe& tools)
{
    const auto found = [](bool available) { return available ? "available" : "missing"; };
    std::string report = "korvex-desktop: notify-send=";
    report += found(tools.notify_send);
    report += " korvex=";
    report += found(tools.cli);
    report += " dialog=";
    report += tools.dialog.value_or("missing");
    report += " terminal=";
    report += tools.terminal ? terminal_program(*tools.terminal) : "missing";
    report += " systemctl=";
    report += found(tools.systemctl);
    report += '\n';
    if (!tools.dialog) {
        report += "korvex-desktop: reply dialog unavailable; Reply will open korvex attach\n";
    }
    return report;
}

void report_tools(const ToolProbe& tools) { write_stderr(tool_report(tools)); }

void print_platform_hints()
{
    status_line("global shortcuts are desktop-compositor policy on Wayland; use `korvex-desktop open-active` as "
                "the configured shortcut command");
    status_line("Apple Handoff/Continuity is not available on Linux; exact-session terminal handoff is provided "
                "instead");
}

Result<void> check_notify_requirements(const ToolProbe& tools)
{
    if (!tools.notify_send) {
        return fail(std::string(NOTIFY_SEND_MISSING));
    }
    return check_open_requirements(tools);
}

Result<void> check_open_requirements(const ToolProbe& tools)
{
    if (!tools.cli) {
        return fail(std::string(CLI_MISSING));
    }
    if (!tools.terminal) {
        return fail(std::string(TERMINAL_MISSING));
    }
    return {};
}

std::string terminal_program(TerminalKind kind)
{
    switch (kind) {
    case TerminalKind::XTerminalEmulator:
        return "x-terminal-emulator";
    case TerminalKind::GnomeTerminal:
        return "gnome-terminal";
    case TerminalKind::Konsole:
        return "konsole";
    case TerminalKind::Kitty:
        return "kitty";
    case TerminalKind::Alacritty:
        break;
    }
    return "alacritty";
}

std::vector<std::string> terminal_command_args(TerminalKind kind, const std::vector<std::string>& command)
{
    std::vector<std::string> args;
    args.reserve(command.size() + 1);
    if (const auto before = separator(kind)) {
        args.emplace_back(*before);
    }
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

std::vector<std::string> attach_args(TerminalKind kind, std::string_view open_surface, std::string_view thread_id)
{
    return terminal_command_args(
        kind, {"korvex", "attach", "--surface", std::string(open_surface), std::string(thread_id)});
}

} // namespace korvex
