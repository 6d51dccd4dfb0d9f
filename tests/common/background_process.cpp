#include "common/background_process.hpp"

#include "common/test_support.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

namespace korvex::testing {

using namespace std::chrono_literals;

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                     const std::optional<std::vector<std::string>>& env, ProcessGroup group)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Nothing else of ours: a helper that inherited a listening socket would keep the port
    // answering after we closed it (the stand-in control plane's HTTP/3 peer, after Stop Server).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // SIGINT as a terminal would give it, even when the test run itself ignores it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0); // with the flag below: a group led by the child
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | (group == ProcessGroup::Own ? POSIX_SPAWN_SETPGROUP : 0));
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = env ? c_strings(*env) : std::vector<char*>{};
    const int rc = ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, &attributes, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::to_string(rc));
    }
}

BackgroundProcess::~BackgroundProcess()
{
    stop();
}

void BackgroundProcess::stop()
{
    if (pid_ <= 0 || !running()) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (!eventually([this] { return !running(); }, 3s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

bool BackgroundProcess::running()
{
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !reaped_;
}

std::optional<int> BackgroundProcess::wait_for_exit(std::chrono::milliseconds within)
{
    if (pid_ <= 0 || !eventually([this] { return !running(); }, within)) {
        return std::nullopt;
    }
    return status_;
}

bool process_ends(pid_t pid, std::chrono::milliseconds within)
{
    return eventually(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) {
                return true;
            }
            // "pid (name) S ...": the state follows the last ")".
            const auto close = line.rfind(')');
            return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
        },
        within);
}

} // namespace korvex::testing
