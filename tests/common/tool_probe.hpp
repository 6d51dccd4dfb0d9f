#pragma once
// A start-up probe that found every desktop tool (zenity as the dialog, x-terminal-emulator), and
// the lines the companion prints at start-up.

#include "linux_desktop/platform.hpp"

#include <string>

namespace korvex::testing {

inline ToolProbe every_tool()
{
    ToolProbe tools;
    tools.notify_send = true;
    tools.cli = true;
    tools.dialog = "zenity";
    tools.terminal = TerminalKind::XTerminalEmulator;
    tools.systemctl = true;
    return tools;
}

// The two fixed hint lines that follow the tool report.
inline const std::string START_HINTS =
    "korvex-desktop: global shortcuts are desktop-compositor policy on Wayland; use `korvex-desktop open-active` as "
    "the configured shortcut command\n"
    "korvex-desktop: Apple Handoff/Continuity is not available on Linux; exact-session terminal handoff is provided "
    "instead\n";

// What a start with every tool of every_tool() on PATH prints before its first cycle.
inline const std::string START_LINES =
    "korvex-desktop: notify-send=available korvex=available dialog=zenity terminal=x-terminal-emulator "
    "systemctl=available\n" +
    START_HINTS;

} // namespace korvex::testing
