/*
 * Tests LinuxPlatform and the helpers built on DesktopPlatform. These cover PATH lookup by
 * program_available, the order in which probe_tools looks up programs, the report and requirement
 * checks built from a ToolProbe, and terminal argument lists. A FakePlatform records every lookup
 * so the probe order can be checked without touching PATH. Process tests run run_program
 * coroutines on a thread pool and use shell children that write their pid to a file. The test then
 * uses kill(pid, 0) to see that the child was ended and reaped after its run was abandoned, or
 * after a detached spawn finished. PATH tests change the process-wide working directory and
 * environment through scoped guards restored on destruction.
 */
#include "linux_desktop/platform.hpp"

#include "common/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <unistd.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// ---- finding programs on PATH ----------------------------------------------------------------

class ScopedCwd {
public:
    // Changes the working directory for the whole process, which relative and empty PATH entries
    // resolve against, and restores it on destruction.
    explicit ScopedCwd(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedCwd() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// A shell script that exits 0, written by the helper for executables. plain_file writes the same
// text but then sets explicit mode bits.
void executable(const fs::path& path)
{
    testing::write_executable(path, "#!/bin/sh\nexit 0\n");
}

void plain_file(const fs::path& path, fs::perms mode)
{
    testing::write_file(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, mode);
}

struct PathCase {
    const char* name;
    std::function<void(const fs::path& root)> setup; // root holds first/, second/ and here/ (the cwd)
    std::optional<std::string> path; // "{root}" stands for the root folder
    bool expected;
};

// Replaces every "{root}" (6 characters) with the temporary root, rescanning from the start after
// each replacement.
std::string expand(std::string text, const fs::path& root)
{
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) {
        text.replace(at, 6, root.string());
    }
    return text;
}

// Rules traced by the cases. An unset PATH finds nothing. An empty entry, whether leading,
// between, trailing or the whole PATH, means the working directory. Relative entries resolve
// against it. Folders and files without any execute bit are passed over and the search continues.
// An execute bit for others alone is enough. Links are followed, so a dangling link fails.
TEST(ProgramAvailable, FollowsThePathRules)
{
    const PathCase cases[] = {
        {"unset PATH", [](const fs::path& r) { executable(r / "first/tool"); }, std::nullopt, false},
        {"found in a later folder", [](const fs::path& r) { executable(r / "second/tool"); }, "{root}/first:{root}/second", true},
        {"absent", [](const fs::path&) {}, "{root}/first:{root}/second", false},
        {"empty entry between folders is the current folder", [](const fs::path& r) { executable(r / "here/tool"); },
         "{root}/first::{root}/second", true},
        {"empty PATH is the current folder", [](const fs::path& r) { executable(r / "here/tool"); }, "", true},
        {"trailing colon is the current folder", [](const fs::path& r) { executable(r / "here/tool"); }, "{root}/first:", true},
        {"current folder not searched without an empty entry", [](const fs::path& r) { executable(r / "here/tool"); },
         "{root}/first", false},
        {"relative entry against the current folder", [](const fs::path& r) { executable(r / "here/sub/tool"); }, "sub", true},
        {"folder named like the tool is passed over",
         [](const fs::path& r) {
             fs::create_directories(r / "first/tool");
             executable(r / "second/tool");
         },
         "{root}/first:{root}/second", true},
        {"folder alone", [](const fs::path& r) { fs::create_directories(r / "first/tool"); }, "{root}/first", false},
        {"file without execute bits is passed over",
         [](const fs::path& r) {
             plain_file(r / "first/tool", fs::perms(0644));
             executable(r / "second/tool");
         },
         "{root}/first:{root}/second", true},
        {"file without execute bits alone", [](const fs::path& r) { plain_file(r / "first/tool", fs::perms(0644)); },
         "{root}/first", false},
        {"execute bit for others only", [](const fs::path& r) { plain_file(r / "first/tool", fs::perms(0601)); }, "{root}/first",
         true},
        {"link to an executable",
         [](const fs::path& r) {
             executable(r / "second/real");
             fs::create_directories(r / "first");
             fs::create_symlink(r / "second/real", r / "first/tool");
         },
         "{root}/first", true},
        {"dangling link",
         [](const fs::path& r) {
             fs::create_directories(r / "first");
             fs::create_symlink(r / "second/gone", r / "first/tool");
         },
         "{root}/first", false},
    };
    const LinuxPlatform platform;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own temporary root, so files from one case cannot satisfy another.
        TempDir root;
        fs::create_directories(root / "here");
        c.setup(root.path());
        const ScopedCwd cwd(root / "here");
        // Set after the directory change and undone before it. nullopt is the unset-PATH case.
        const testing::ScopedEnv path("PATH", c.path ? std::optional(expand(*c.path, root.path())) : std::nullopt);
        EXPECT_EQ(platform.program_available("tool"), c.expected);
    }
}

// ---- probe, report, checks, terminal arguments -----------------------------------------------

// Answers from a fixed set of installed names and records every lookup.
class FakePlatform final : public DesktopPlatform {
public:
    // lookups is mutable because program_available is const; it keeps every name asked for, in
    // order.
    explicit FakePlatform(std::set<std::string> installed) : installed_(std::move(installed)) {}
    bool program_available(std::string_view program) const override
    {
        lookups.emplace_back(program);
        return installed_.contains(std::string(program));
    }
    asio::awaitable<Result<ProgramOutput>> run_program(std::string, std::vector<std::string>) override
    {
        co_return fail("not here");
    }
    Result<void> spawn_program(const std::string&, const std::vector<std::string>&) override { return fail("not here"); }
    mutable std::vector<std::string> lookups;

private:
    std::set<std::string> installed_;
};

ToolProbe probe(bool notify_send, bool cli, std::optional<std::string> dialog, std::optional<TerminalKind> terminal,
                bool systemctl)
{
    ToolProbe tools;
    tools.notify_send = notify_send;
    tools.cli = cli;
    tools.dialog = std::move(dialog);
    tools.terminal = terminal;
    tools.systemctl = systemctl;
    return tools;
}

// Trace: notify-send, korvex and zenity are always looked up, and kdialog only when zenity is
// absent. Terminals go x-terminal-emulator, gnome-terminal, konsole, kitty, alacritty, stopping at
// the first found, and systemctl comes last. Each name is looked up once.
TEST(ProbeTools, LooksUpInOrderAndStopsAtTheFirstFound)
{
    struct Case {
        const char* name;
        std::set<std::string> installed;
        ToolProbe expected;
        std::vector<std::string> lookups;
    };
    const Case cases[] = {
        {"zenity before kdialog",
         {"notify-send", "korvex", "zenity", "kdialog", "x-terminal-emulator", "kitty", "systemctl"},
         probe(true, true, "zenity", TerminalKind::XTerminalEmulator, true),
         {"notify-send", "korvex", "zenity", "x-terminal-emulator", "systemctl"}},
        {"only kdialog",
         {"kdialog"},
         probe(false, false, "kdialog", std::nullopt, false),
         {"notify-send", "korvex", "zenity", "kdialog", "x-terminal-emulator", "gnome-terminal", "konsole", "kitty", "alacritty",
          "systemctl"}},
        {"konsole before kitty",
         {"konsole", "kitty"},
         probe(false, false, std::nullopt, TerminalKind::Konsole, false),
         {"notify-send", "korvex", "zenity", "kdialog", "x-terminal-emulator", "gnome-terminal", "konsole", "systemctl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakePlatform platform(c.installed);
        EXPECT_EQ(probe_tools(platform), c.expected);
        EXPECT_EQ(platform.lookups, c.lookups);
    }
}

// The second line appears only when no dialog was found.
TEST(ToolReport, OneLineWithADialogTwoWithout)
{
    EXPECT_EQ(tool_report(probe(true, true, "zenity", TerminalKind::Kitty, true)),
              "korvex-desktop: notify-send=available korvex=available dialog=zenity terminal=kitty "
              "systemctl=available\n");
    EXPECT_EQ(tool_report(probe(false, true, "kdialog", TerminalKind::GnomeTerminal, false)),
              "korvex-desktop: notify-send=missing korvex=available dialog=kdialog terminal=gnome-terminal "
              "systemctl=missing\n");
    EXPECT_EQ(tool_report(probe(false, false, std::nullopt, std::nullopt, false)),
              "korvex-desktop: notify-send=missing korvex=missing dialog=missing terminal=missing systemctl=missing\n"
              "korvex-desktop: reply dialog unavailable; Reply will open korvex attach\n");
}

// The notify check needs notify-send, then korvex, then a terminal, and reports only the first one
// missing. The open check skips notify-send. Neither needs a dialog or systemctl. Each error chain
// holds the single message.
TEST(Requirements, FirstUnmetRequirementFails)
{
    const std::string notify = "notify-send is missing; install libnotify tools to enable Linux notifications";
    const std::string cli = "korvex is missing from PATH; install the Korvex CLI before starting the companion";
    const std::string terminal = "no supported terminal is available; install x-terminal-emulator, gnome-terminal, "
                                 "konsole, kitty, or alacritty";
    struct Case {
        ToolProbe tools;
        std::string notify_error; // empty: the check passes
        std::string open_error;
    };
    const Case cases[] = {
        {probe(true, true, "zenity", TerminalKind::Konsole, true), "", ""},
        {probe(true, true, std::nullopt, TerminalKind::Kitty, false), "", ""}, // no dialog, no systemctl: fine
        {probe(false, true, "zenity", TerminalKind::Konsole, true), notify, ""},
        {probe(false, false, std::nullopt, std::nullopt, false), notify, cli},
        {probe(true, false, "zenity", std::nullopt, true), cli, cli},
        {probe(true, true, "zenity", std::nullopt, true), terminal, terminal},
    };
    const auto expect = [](const Result<void>& result, const std::string& error) {
        if (error.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().chain(), std::vector<std::string>{error});
        }
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        expect(check_notify_requirements(cases[i].tools), cases[i].notify_error);
        expect(check_open_requirements(cases[i].tools), cases[i].open_error);
    }
}

// Each terminal gets its separator before the command, except kitty, which takes the command
// directly. attach_args must equal the korvex attach command wrapped that way.
TEST(TerminalArguments, EachKindWithItsSeparator)
{
    using Args = std::vector<std::string>;
    const Args command = {"korvex", "attach", "--surface", "codex", "thread 1"};
    const std::pair<TerminalKind, std::pair<std::string, Args>> cases[] = {
        {TerminalKind::XTerminalEmulator, {"x-terminal-emulator", {"-e"}}},
        {TerminalKind::GnomeTerminal, {"gnome-terminal", {"--"}}},
        {TerminalKind::Konsole, {"konsole", {"-e"}}},
        {TerminalKind::Kitty, {"kitty", {}}},
        {TerminalKind::Alacritty, {"alacritty", {"-e"}}},
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(expected.first);
        EXPECT_EQ(terminal_program(kind), expected.first);
        Args args = expected.second;
        args.insert(args.end(), command.begin(), command.end());
        EXPECT_EQ(attach_args(kind, "codex", "thread 1"), args);
        EXPECT_EQ(terminal_command_args(kind, command), args);
    }
    // With kitty and no separator, a one-element command passes through unchanged.
    EXPECT_EQ(terminal_command_args(TerminalKind::Kitty, {"korvex"}), Args{"korvex"});
}

// ---- running programs -------------------------------------------------------------------------

// Runs the operation on a pool of threads, as the companion's workers do.
template <class T> T run_on_pool(asio::awaitable<T> operation)
{
    asio::thread_pool pool(4);
    // get() blocks until the coroutine finishes and rethrows any exception it raised. The pool's
    // destructor then joins its threads.
    auto result = asio::co_spawn(pool, std::move(operation), asio::use_future);
    return result.get();
}

Result<ProgramOutput> run_shell(const std::string& script)
{
    LinuxPlatform platform;
    return run_on_pool(platform.run_program("sh", {"-c", script}));
}

TEST(RunProgram, CollectsOutputAndExitStatus)
{
    struct Case {
        const char* name;
        std::string script;
        std::string stdout_text;
        bool success;
    };
    const Case cases[] = {
        // More than a pipe buffer on each stream, stderr first: a reader taking one stream at a time hangs.
        {"large output on both streams", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o",
         std::string(300000, 'o'), true},
        {"invalid UTF-8 replaced", "printf 'a\\377b\\n'",
         "a\xEF\xBF\xBD"
         "b\n",
         true},
        {"no output", "exit 0", "", true},
        {"exit status 3", "printf out; exit 3", "out", false},
        {"ended by a signal", "printf out; kill -KILL $$", "out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = run_shell(c.script);
        ASSERT_TRUE(output.has_value()) << output.error().report();
        // Comparing sizes first gives a short failure message when the 300000-byte output is cut
        // short.
        EXPECT_EQ(output->stdout_text.size(), c.stdout_text.size());
        EXPECT_EQ(output->stdout_text, c.stdout_text);
        EXPECT_EQ(output->success, c.success);
    }
}

TEST(RunProgram, PassesArgumentsUnchanged)
{
    const std::vector<std::string> odd = {"two words", "\"double\"", "'single'", "-x", "--flag=1", "", "$HOME", "*", "a\\b"};
    // "sh" becomes $0 for the -c script, so the loop prints only the odd arguments. Quotes, globs,
    // "$HOME" and the empty string must arrive as written.
    std::vector<std::string> args = {"-c", "for a; do printf '<%s>\\n' \"$a\"; done", "sh"};
    args.insert(args.end(), odd.begin(), odd.end());
    std::string expected;
    for (const auto& arg : odd) {
        expected += "<" + arg + ">\n";
    }
    LinuxPlatform platform;
    const auto output = run_on_pool(platform.run_program("sh", args));
    ASSERT_TRUE(output.has_value()) << output.error().report();
    EXPECT_EQ(output->stdout_text, expected);
    EXPECT_TRUE(output->success);
}

// Descriptors that libraries open without close-on-exec (curl's and Asio's sockets) stay ours.
TEST(RunProgram, ChildrenGetOnlyTheStandardStreams)
{
    int fds[2];
    // The write end's number is checked inside the child through /proc/self/fd.
    ASSERT_EQ(::pipe(fds), 0); // no O_CLOEXEC, like a library's socket
    const std::string probe = "if [ -e /proc/self/fd/" + std::to_string(fds[1]) + " ]; then echo open; else echo closed; fi";
    const auto output = run_shell(probe);
    ASSERT_TRUE(output.has_value()) << output.error().report();
    EXPECT_EQ(output->stdout_text, "closed\n");

    TempDir dir;
    LinuxPlatform platform;
    // $0 is the output path; the child writes a temporary file and renames it, so the file appears
    // only when complete.
    ASSERT_TRUE(platform.spawn_program("sh", {"-c", probe + " > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", (dir / "spawned").string()}));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "spawned"); }));
    EXPECT_EQ(testing::read_file(dir / "spawned"), "closed\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(RunProgram, MissingProgramFailsWithLaunchContext)
{
    LinuxPlatform platform;
    const std::string name = "korvex-test-no-such-program";
    const auto run = run_on_pool(platform.run_program(name, {"x"}));
    ASSERT_FALSE(run.has_value());
    // The chain holds the launch context first, then the OS error, errno 2 here.
    EXPECT_EQ(run.error().chain(), (std::vector<std::string>{"launch " + name, "No such file or directory (os error 2)"}));

    const auto spawned = platform.spawn_program(name, {});
    ASSERT_FALSE(spawned.has_value());
    // For spawn_program only the outermost message is checked.
    EXPECT_EQ(spawned.error().message(), "launch " + name);
}

// ---- children that nobody waits for ------------------------------------------------------------

// The pid that a child wrote to `file` ("echo $$ > file"), once it is there.
std::optional<pid_t> wait_for_pid(const fs::path& file)
{
    std::string text;
    // The shell writes the newline last, so waiting for it avoids parsing a partly written pid.
    if (!testing::eventually([&] { return (text = testing::read_file(file)).ends_with('\n'); })) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(text));
}

// True once the process has been reaped: a zombie still answers kill(pid, 0).
bool reaped(pid_t pid)
{
    // A zombie still answers kill(pid, 0). Only ESRCH shows the child has been reaped.
    return testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

asio::awaitable<void> until_pid_written(fs::path file)
{
    // Polls every 5 ms on a timer rather than blocking, so it yields to the run it races in the ||
    // operator.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!testing::read_file(file).ends_with('\n')) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

enum class Abandon { OrWithAnotherOperation, CancellationSlot, FrameDestroyed };

std::string abandon_name(const ::testing::TestParamInfo<Abandon>& info)
{
    switch (info.param) {
    case Abandon::OrWithAnotherOperation: return "OrWithAnotherOperation";
    case Abandon::CancellationSlot: return "CancellationSlot";
    case Abandon::FrameDestroyed: break;
    }
    return "FrameDestroyed";
}

class AbandonedRun : public ::testing::TestWithParam<Abandon> {};

TEST_P(AbandonedRun, KillsAndReapsTheChild)
{
    using namespace asio::experimental::awaitable_operators;
    TempDir dir;
    const auto pid_file = dir / "pid";
    // exec keeps the shell's pid, so the recorded pid is the sleep. The test passes only if
    // abandoning the run kills it long before 60 seconds.
    const std::vector<std::string> args = {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"};
    LinuxPlatform platform;

    switch (GetParam()) {
    case Abandon::OrWithAnotherOperation: {
        auto race = [&]() -> asio::awaitable<std::size_t> {
            // Index 1 means the pid watcher finished first, so the || operator cancelled the
            // running program.
            co_return (co_await (platform.run_program("sh", args) || until_pid_written(pid_file))).index();
        };
        EXPECT_EQ(run_on_pool(race()), 1U);
        break;
    }
    case Abandon::CancellationSlot: {
        asio::io_context io;
        asio::cancellation_signal cancel;
        auto run =
            asio::co_spawn(io, platform.run_program("sh", args), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        std::jthread runner([&io] { io.run(); });
        ASSERT_TRUE(wait_for_pid(pid_file));
        // The signal is emitted from the io_context thread, since an Asio cancellation_signal may
        // not be used from several threads at once.
        asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        const auto result = run.get();
        ASSERT_FALSE(result.has_value());
        // A cancelled run fails with the launch context as its top message.
        EXPECT_EQ(result.error().message(), "launch sh");
        break;
    }
    case Abandon::FrameDestroyed: {
        asio::io_context io;
        // Detached, so nothing awaits the run; the loop drives the io_context only until the child
        // has written its pid.
        asio::co_spawn(io, platform.run_program("sh", args), asio::detached);
        while (!testing::read_file(pid_file).ends_with('\n')) {
            io.run_for(5ms);
        }
        break; // the io_context goes, and the pending run with it
    }
    }
    // Whichever way the run was abandoned, its child must be gone and reaped, not left a zombie.
    const auto pid = wait_for_pid(pid_file);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(reaped(*pid));
}

INSTANTIATE_TEST_SUITE_P(Ways, AbandonedRun,
                         ::testing::Values(Abandon::OrWithAnotherOperation, Abandon::CancellationSlot, Abandon::FrameDestroyed),
                         abandon_name);

TEST(SpawnProgram, ReturnsAtOnceAndLeavesNoZombie)
{
    TempDir dir;
    const auto pid_file = dir / "pid";
    const auto release = dir / "release";
    LinuxPlatform platform;
    // The child waits for the test: spawn_program must not wait for it.
    ASSERT_TRUE(platform.spawn_program(
        "sh", {"-c", "echo $$ > \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done", pid_file.string(), release.string()}));
    const auto pid = wait_for_pid(pid_file);
    ASSERT_TRUE(pid);
    // Zero proves the child is still alive when the test releases it.
    EXPECT_EQ(::kill(*pid, 0), 0);
    testing::write_file(release, "");
    // The test never waits on the child, so being reaped here shows the platform reaps spawned
    // children itself.
    EXPECT_TRUE(reaped(*pid));
}

} // namespace
} // namespace korvex
