#pragma once
// Helper programs a test runs in the background (a bus daemon, a scripted server, a monitor).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvex::testing {

// Started at once with both output streams appended to `log` (never an inherited pipe, which could
// hang the test run); the environment is ours unless `env` is given. Stopped and reaped at the end.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                      const std::optional<std::vector<std::string>>& env = std::nullopt);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // SIGTERM, then SIGKILL when it has not ended within three seconds.
    void stop();
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// True once the process is gone (or left only as a zombie), waiting up to `within`.
bool process_ends(pid_t pid, std::chrono::milliseconds within);

} // namespace korvex::testing
