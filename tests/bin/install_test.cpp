// The installed program: `cmake --install` of this build into a staging folder (DESTDIR) below a
// prefix of its own, then the program run from there, as a user of the package would run it.

#include "common/notification_bus.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"
#include "common/tool_probe.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(Install, PutsTheProgramInBinAndItRunsFromThere)
{
    TempDir dir;
    const fs::path stage = dir / "stage";
    const auto installed = testing::run_process({KORVEX_CMAKE_COMMAND, "--install", KORVEX_BINARY_DIR, "--prefix", "/opt/korvex"},
                                                testing::environment_with({{"DESTDIR", stage.string()}}), 60s);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

    // The program is the whole install.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(stage)) {
        if (!entry.is_directory()) {
            files.push_back(fs::relative(entry.path(), stage));
        }
    }
    const fs::path program = stage / "opt" / "korvex" / "bin" / "korvex-desktop";
    EXPECT_EQ(files, std::vector<fs::path>{fs::relative(program, stage)});

    const auto help = testing::run_process({program.string(), "--help"}, std::nullopt, 15s);
    EXPECT_EQ(help.out, "usage: korvex-desktop [open-active|focus-active] [--server-url URL] [--state-file PATH] "
                        "[--poll-seconds 1..60] [--once] [--no-tray] [--diagnose]\n");
    EXPECT_EQ(help.exit_code, 0);

    // One cycle that raises a notification through the real notify-send.
    fs::create_directories(dir / "bin");
    testing::write_executable(dir / "bin" / "korvex", "#!/bin/sh\nexit 0\n");
    testing::write_executable(dir / "bin" / "x-terminal-emulator", "#!/bin/sh\nexit 0\n");
    testing::NotificationBus bus(dir / "bus");
    bus.dismiss();
    testing::TestControlPlane control(dir / "control-plane",
                                      testing::snapshot_of({testing::waiting_session("thread-7", "Needs you")}));
    const auto cycle = testing::run_process({program.string(), "--server-url", control.url(), "--once", "--no-tray"},
                                            testing::companion_environment(dir.path(), bus.address()), 15s);
    EXPECT_EQ(cycle.exit_code, 0) << cycle.err;
    ASSERT_EQ(bus.notifications().size(), 1U);
    EXPECT_NE(bus.notifications().at(0).dump().find("Needs you"), std::string::npos) << bus.notifications().at(0).dump();
}

} // namespace
} // namespace korvex
