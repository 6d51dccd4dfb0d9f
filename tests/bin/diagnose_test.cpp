// The built executable's start-up: usage, command-line errors, the tool report and checks.

#include "common/test_support.hpp"
#include "common/tool_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvex {
namespace {

using testing::TempDir;

// Printed to stderr after the tool report when no dialog program is found. It is only a notice:
// those cases still exit 0 unless another check fails.
const std::string NO_DIALOG = "korvex-desktop: reply dialog unavailable; Reply will open korvex attach\n";

// With all of these present, zenity fills the dialog slot and x-terminal-emulator the terminal
// slot.
const std::vector<std::string> ALL_TOOLS = {"notify-send", "korvex", "zenity", "x-terminal-emulator", "systemctl"};

// Takes the list by value and returns the copy without `name`.
std::vector<std::string> without(std::vector<std::string> tools, const std::string& name)
{
    std::erase(tools, name);
    return tools;
}

// Runs the executable with PATH set to a folder holding stand-ins for `tools` (PATH unset: nullopt).
testing::ProcessResult run_desktop(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& tools)
{
    // Each run gets its own folder, so cases never share tools.
    TempDir dir;
    std::optional<std::string> path;
    if (tools) {
        for (const auto& tool : *tools) {
            // Each tool is a shell script that only exits 0, so only its presence on PATH matters
            // to the probe.
            testing::write_executable(dir / "bin" / tool, "#!/bin/sh\nexit 0\n");
        }
        path = (dir / "bin").string();
    }
    // The built executable is argv[0], and the test's arguments follow it.
    std::vector<std::string> argv = {KORVEX_DESKTOP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv, testing::environment_with({{"PATH", path}}));
}

TEST(Executable, HelpPrintsUsageOnly)
{
    // Usage goes to stdout alone, with exit code 0.
    const auto run = run_desktop({"--help"}, ALL_TOOLS);
    EXPECT_EQ(run.out, "usage: korvex-desktop [open-active|focus-active] [--server-url URL] [--state-file PATH] "
                       "[--poll-seconds 1..60] [--once] [--no-tray] [--diagnose]\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(Executable, BadOptionEndsBeforeTheProbe)
{
    // The unknown option is reported even though --diagnose comes before it, and stdout stays
    // empty. All options are therefore parsed before any report is made.
    const auto run = run_desktop({"--diagnose", "--bogus"}, ALL_TOOLS);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: unknown option: --bogus\n");
    EXPECT_EQ(run.exit_code, 1);
}

TEST(Executable, DiagnoseReportsAndChecks)
{
    const std::string all_line = "korvex-desktop: notify-send=available korvex=available dialog=zenity "
                                 "terminal=x-terminal-emulator systemctl=available\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::vector<std::string>> tools;
        std::string err;
        int exit_code;
    };
    // Expected stderr follows one order: the report line, NO_DIALOG when no dialog is found,
    // START_HINTS, then at most one Error line. The exit code is 1 exactly when an Error line is
    // present. A missing systemctl is never an error. Of konsole and kitty, konsole is reported.
    // focus-active fails without a terminal, even when it follows --diagnose.
    const Case cases[] = {
        {"all present", {"--diagnose"}, ALL_TOOLS, all_line + testing::START_HINTS, 0},
        {"without notify-send",
         {"--diagnose"},
         without(ALL_TOOLS, "notify-send"),
         "korvex-desktop: notify-send=missing korvex=available dialog=zenity terminal=x-terminal-emulator "
         "systemctl=available\n" +
             testing::START_HINTS + "Error: notify-send is missing; install libnotify tools to enable Linux notifications\n",
         1},
        {"without a dialog",
         {"--diagnose"},
         std::vector<std::string>{"notify-send", "korvex", "konsole", "kitty"},
         "korvex-desktop: notify-send=available korvex=available dialog=missing terminal=konsole "
         "systemctl=missing\n" +
             NO_DIALOG + testing::START_HINTS,
         0},
        {"PATH unset",
         {"--diagnose"},
         std::nullopt,
         "korvex-desktop: notify-send=missing korvex=missing dialog=missing terminal=missing systemctl=missing\n" + NO_DIALOG +
             testing::START_HINTS + "Error: notify-send is missing; install libnotify tools to enable Linux notifications\n",
         1},
        {"open-active needs no notify-send",
         {"open-active", "--diagnose"},
         std::vector<std::string>{"korvex", "kdialog", "alacritty"},
         "korvex-desktop: notify-send=missing korvex=available dialog=kdialog terminal=alacritty "
         "systemctl=missing\n" +
             testing::START_HINTS,
         0},
        {"open-active without a terminal",
         {"--diagnose", "focus-active"},
         without(ALL_TOOLS, "x-terminal-emulator"),
         "korvex-desktop: notify-send=available korvex=available dialog=zenity terminal=missing "
         "systemctl=available\n" +
             testing::START_HINTS +
             "Error: no supported terminal is available; install x-terminal-emulator, gnome-terminal, konsole, "
             "kitty, or alacritty\n",
         1},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's name. With --diagnose, stdout stays empty in every
        // case.
        SCOPED_TRACE(c.name);
        const auto run = run_desktop(c.args, c.tools);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.exit_code, c.exit_code);
    }
}

} // namespace
} // namespace korvex
