#pragma once
// Helper programs a test runs in the background (a bus daemon, a scripted server, a monitor).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvex::testing {

// Whether a background process stays in the test's process group or leads one of its own (which a
// test may then signal as a whole, as a terminal does on Ctrl-C or hang-up).
enum class ProcessGroup { Shared, Own };

// Started at once with both output streams appended to `log` (never an inherited pipe, which could
// hang the test run) and no other descriptor of ours; the environment is ours unless `env` is
// given. Stopped and reaped at the end.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                      const std::optional<std::vector<std::string>>& env = std::nullopt,
                      ProcessGroup group = ProcessGroup::Shared);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // SIGTERM, then SIGKILL when it has not ended within three seconds.
    void stop();
    bool running();
    pid_t pid() const { return pid_; }
    // Waits up to `within` for it to end by itself; its wait status (as from waitpid), or nullopt
    // when it is still running.
    std::optional<int> wait_for_exit(std::chrono::milliseconds within);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// True once the process is gone (or left only as a zombie), waiting up to `within`.
bool process_ends(pid_t pid, std::chrono::milliseconds within);

} // namespace korvex::testing
