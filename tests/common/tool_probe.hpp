#pragma once
// A start-up probe that found every desktop tool (zenity as the dialog, x-terminal-emulator).

#include "linux_desktop/platform.hpp"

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

} // namespace korvex::testing
