/*
 * Finds the desktop tools on PATH, turns their absence into errors or report lines, and builds the
 * argument lists that open a command in a terminal. probe_tools asks a DesktopPlatform about each
 * program, so the probing order and choices live here, while LinuxPlatform supplies the real PATH
 * lookup and child processes. The TERMINALS table drives both the terminal the probe picks and the
 * separator put before the command when that terminal is launched.
 */
#include "linux_desktop/platform.hpp"

#include "support/process.hpp"
#include "support/status.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace korvex {

namespace {

namespace asio = boost::asio;

constexpr std::string_view NOTIFY_SEND_MISSING = "notify-send is missing; install libnotify tools to enable Linux notifications";
constexpr std::string_view CLI_MISSING = "korvex is missing from PATH; install the Korvex CLI before starting the companion";
constexpr std::string_view TERMINAL_MISSING =
    "no supported terminal is available; install x-terminal-emulator, gnome-terminal, konsole, kitty, or alacritty";

// The terminals in probe order, each with the separator it needs in front of the command to run.
struct Terminal {
    TerminalKind kind;
    std::string_view program;
    std::optional<std::string_view> separator;
};

// Row order is the probe preference: probe_tools keeps the first terminal found on PATH.
constexpr std::array<Terminal, 5> TERMINALS = {{
    {TerminalKind::XTerminalEmulator, "x-terminal-emulator", "-e"},
    {TerminalKind::GnomeTerminal, "gnome-terminal", "--"},
    {TerminalKind::Konsole, "konsole", "-e"},
    {TerminalKind::Kitty, "kitty", std::nullopt}, // the command follows directly
    {TerminalKind::Alacritty, "alacritty", "-e"},
}};

const Terminal& terminal_of(TerminalKind kind)
{
    // Dereferences the search result unchecked, so it relies on every kind it is given having a
    // row in TERMINALS.
    return *std::find_if(TERMINALS.begin(), TERMINALS.end(), [kind](const Terminal& t) { return t.kind == kind; });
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
    // For PATH "/usr/bin::/bin" the candidates are "/usr/bin/notify-send", "notify-send" and
    // "/bin/notify-send", in that order; the first match ends the search.
    while (true) {
        const std::size_t colon = entries.find(':');
        const std::string_view entry = entries.substr(0, colon);
        std::string candidate(entry);
        if (!candidate.empty()) {
            candidate += '/';
        }
        candidate += program;
        struct stat status{};
        // stat follows symbolic links; a regular file with any of the owner, group or other
        // execute bits set counts as available.
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0) {
            return true;
        }
        // The last entry has been tried by now, so the search ends after it.
        if (colon == std::string_view::npos) {
            return false;
        }
        entries.remove_prefix(colon + 1);
    }
}

asio::awaitable<Result<ProgramOutput>> LinuxPlatform::run_program(std::string program, std::vector<std::string> args)
{
    auto output = co_await run_child(std::move(program), std::move(args));
    if (!output) {
        co_return std::unexpected(std::move(output.error()));
    }
    // A child that ran but exited unsuccessfully is no error here: it comes back with success
    // false. Standard output is decoded lossily, so invalid UTF-8 never fails the call.
    co_return ProgramOutput{.stdout_text = utf8_lossy(output->stdout_bytes), .success = output->success};
}

Result<void> LinuxPlatform::spawn_program(const std::string& program, const std::vector<std::string>& args)
{
    return start_detached(program, args);
}

ToolProbe probe_tools(const DesktopPlatform& platform)
{
    ToolProbe tools;
    tools.notify_send = platform.program_available("notify-send");
    tools.cli = platform.program_available("korvex");
    // zenity is preferred when both dialogs are installed.
    for (const char* dialog : {"zenity", "kdialog"}) {
        if (platform.program_available(dialog)) {
            tools.dialog = dialog;
            break;
        }
    }
    for (const Terminal& terminal : TERMINALS) {
        if (platform.program_available(terminal.program)) {
            tools.terminal = terminal.kind;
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
    // The terminal is shown by its program name from TERMINALS.
    report += tools.terminal ? terminal_program(*tools.terminal) : "missing";
    report += " systemctl=";
    report += found(tools.systemctl);
    report += '\n';
    if (!tools.dialog) {
        report += "korvex-desktop: reply dialog unavailable; Reply will open korvex attach\n";
    }
    return report;
}

void report_tools(const ToolProbe& tools)
{
    write_stderr(tool_report(tools));
}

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
    // Notifications need everything opening needs as well, so a missing notify-send is reported
    // before a missing CLI or terminal.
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
    return std::string(terminal_of(kind).program);
}

std::vector<std::string> terminal_command_args(TerminalKind kind, const std::vector<std::string>& command)
{
    std::vector<std::string> args;
    // One extra place for the separator, which kitty does not use.
    args.reserve(command.size() + 1);
    if (const auto before = terminal_of(kind).separator) {
        args.emplace_back(*before);
    }
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

std::vector<std::string> attach_args(TerminalKind kind, std::string_view open_surface, std::string_view thread_id)
{
    // With gnome-terminal this gives "--", "korvex", "attach", "--surface", surface, thread id;
    // with kitty the list starts at "korvex".
    return terminal_command_args(kind, {"korvex", "attach", "--surface", std::string(open_surface), std::string(thread_id)});
}

} // namespace korvex
