#pragma once
// Finding and running the desktop tools: the runner interface (over support/process), the start-up
// probe of PATH, its report and requirement checks, and the argument lists that make a terminal
// run a command.

#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// A child that has finished. Its standard error is read and thrown away.
struct ProgramOutput {
    std::string stdout_text; // UTF-8; each invalid sequence replaced by U+FFFD
    bool success = false; // exited normally with status 0 (a signal gives false)

    friend bool operator==(const ProgramOutput&, const ProgramOutput&) = default;
};

// Every child process goes through this interface; users hold it as std::shared_ptr<DesktopPlatform>.
// All operations may be called from any thread or task at any time.
class DesktopPlatform {
public:
    virtual ~DesktopPlatform() = default;

    // Whether a regular file with an execute bit and this name lies in a folder of PATH.
    virtual bool program_available(std::string_view program) const = 0;

    // Runs the program (searched on PATH by the system) with exactly these arguments, stdin inherited,
    // and completes once it has exited and closed both output streams; a non-zero exit is no failure.
    // No time-out of its own. Cancelling the awaiting coroutine, or destroying its frame, kills the
    // child with SIGKILL; it is still reaped. The child also dies when the companion dies. Fails with
    // the context "launch {program}", also for an argument holding a NUL byte (nothing starts).
    virtual boost::asio::awaitable<Result<ProgramOutput>> run_program(std::string program, std::vector<std::string> args) = 0;

    // Starts the program with all three streams inherited, in a session of its own, and returns at
    // once; the child is never waited for nor killed (our signals and our end leave it running), and
    // is reaped in the background. Fails like run_program.
    virtual Result<void> spawn_program(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The real thing: the child processes of support/process, with an argument vector, never a shell.
// Holds no state.
class LinuxPlatform final : public DesktopPlatform {
public:
    bool program_available(std::string_view program) const override;
    boost::asio::awaitable<Result<ProgramOutput>> run_program(std::string program, std::vector<std::string> args) override;
    Result<void> spawn_program(const std::string& program, const std::vector<std::string>& args) override;
};

// The terminals the companion can drive, in probe order.
enum class TerminalKind { XTerminalEmulator, GnomeTerminal, Konsole, Kitty, Alacritty };

// What was found on PATH at start-up; probed once per process.
struct ToolProbe {
    bool notify_send = false;
    bool cli = false; // the korvex command-line tool
    std::optional<std::string> dialog; // "zenity", else "kdialog", else none
    std::optional<TerminalKind> terminal;
    bool systemctl = false;

    friend bool operator==(const ToolProbe&, const ToolProbe&) = default;
};

ToolProbe probe_tools(const DesktopPlatform& platform);

// The one or two lines of the tool report, each ending with a line feed.
std::string tool_report(const ToolProbe& tools);
// Writes tool_report to standard error.
void report_tools(const ToolProbe& tools);
// Writes the two fixed hint lines to standard error.
void print_platform_hints();

// What the notifying mode needs: notify-send, korvex, a terminal (first unmet one fails).
Result<void> check_notify_requirements(const ToolProbe& tools);
// What open-active needs: korvex and a terminal.
Result<void> check_open_requirements(const ToolProbe& tools);

std::string terminal_program(TerminalKind kind);
// The kind's separator, where it has one, then the command.
std::vector<std::string> terminal_command_args(TerminalKind kind, const std::vector<std::string>& command);
// A terminal running "korvex attach --surface {open_surface} {thread_id}".
std::vector<std::string> attach_args(TerminalKind kind, std::string_view open_surface, std::string_view thread_id);

} // namespace korvex
