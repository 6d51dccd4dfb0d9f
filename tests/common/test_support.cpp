/*
 * Process and file helpers shared by the tests: temporary folders removed recursively, environment
 * variables set for a scope and then restored, whole-file reads and writes, and shell scripts that
 * log their arguments. run_process spawns a program with its stdout and stderr captured and a time
 * limit. Both eventually and run_process poll every 5 ms against a steady_clock deadline.
 */
#include "common/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvex::testing {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Uses the error_code overloads throughout because a destructor must not throw; removal is
    // best effort.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
    // saved_ stays empty only when the variable was unset, so an empty value and no value are told
    // apart.
    if (const char* old = std::getenv(name_.c_str())) {
        saved_ = old;
    }
    // nullopt unsets the variable; otherwise it is overwritten.
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    // Restores the old value, or the unset state if there was none.
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    // A bare file name has no parent path, so no folder is created for it.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    // Truncating replaces any old content; a failed open or write is caught by the stream check
    // and throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path)
{
    // A missing or unreadable file yields an empty string rather than an exception, because
    // nothing is inserted from the unopened stream.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_executable(const std::filesystem::path& path, std::string_view script)
{
    write_file(path, script);
    // Replaces the file's permission bits with 0755 so the script can be run.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

void write_recording_tool(const std::filesystem::path& path, const std::filesystem::path& log, std::string_view tail)
{
    // Each argument is appended to the log on its own line before the tail runs; for example,
    // `tool a "b c"` adds the lines "a" and "b c". The log path sits in single quotes, so it must
    // not contain one.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n";
    script += tail;
    script += '\n';
    write_executable(path, script);
}

// The pointers borrow the strings' buffers, so `texts` must outlive their use; the trailing
// nullptr ends the array as argv and envp require.
std::vector<char*> c_strings(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const auto& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes)
{
    std::vector<std::string> env;
    // Copies each inherited entry unless its name appears in `changes`; an entry without '=' is
    // taken whole as its name.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) {
            changed = changed || change.first == name;
        }
        if (!changed) {
            env.emplace_back(text);
        }
    }
    // Changes with a value are appended; nullopt only removes. For example, {"http_proxy",
    // nullopt} drops the inherited http_proxy and adds nothing.
    for (const auto& [name, value] : changes) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

std::vector<std::string> companion_environment(const std::filesystem::path& folder, const std::string& bus_address)
{
    // folder/bin comes first on PATH, so tools written there shadow the system programs of the
    // same name.
    return environment_with({
        {"PATH", (folder / "bin").string() + ":/usr/bin:/bin"},
        {"HOME", folder.string()},
        {"XDG_STATE_HOME", (folder / "state").string()},
        {"AGENT_CONTROL_PLANE_STORE", (folder / "store" / "agent-control-plane.sqlite").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address},
        {"http_proxy", std::nullopt},
    });
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                          std::chrono::milliseconds timeout)
{
    // The capture folder and both output files are removed when this function returns, after they
    // have been read.
    TempDir capture;
    const auto out_path = capture / "out";
    const auto err_path = capture / "err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so the child cannot wait on the test's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3); // none of the test's own (its servers' sockets)

    std::vector<char*> args = c_strings(argv);
    // Without `env`, the child inherits this process's environ unchanged.
    std::vector<char*> envp = env ? c_strings(*env) : std::vector<char*>{};
    char** child_env = env ? envp.data() : environ;

    // Resolve the program on the child's PATH, as the child's own environment would.
    std::string program = argv.at(0);
    // posix_spawnp searches the caller's PATH rather than the one in envp, hence this manual
    // search. An empty PATH entry means the current folder, and the first executable match wins.
    if (program.find('/') == std::string::npos && env) {
        for (const auto& e : *env) {
            if (e.starts_with("PATH=")) {
                std::stringstream dirs(e.substr(5));
                std::string dir;
                while (std::getline(dirs, dir, ':')) {
                    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
                    if (::access(candidate.c_str(), X_OK) == 0) {
                        program = candidate.string();
                        break;
                    }
                }
            }
        }
    }

    pid_t pid = 0;
    // posix_spawnp returns an error number instead of setting errno.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), child_env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("posix_spawn " + program + " failed: " + std::to_string(rc));
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Polls without blocking every 5 ms. On time-out, the child gets SIGKILL and is then
        // reaped with a blocking wait, so no zombie is left.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ProcessResult result;
    // Only one of exit_code and signal is set here, depending on how the child ended.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so an already-true condition returns at once
    // and even a zero limit checks it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void call_unblocking_fifo(const std::filesystem::path& fifo, const std::function<void()>& call)
{
    // The call runs on another thread. If it is still blocked after 30 s, a failure is recorded
    // and the FIFO is opened for writing without blocking, which releases a reader stuck in
    // open(). With no reader, that open fails and nothing happens. get() then waits for the call
    // and rethrows anything it threw.
    std::future<void> pending = std::async(std::launch::async, call);
    if (pending.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ADD_FAILURE() << "waits on the FIFO " << fifo;
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    pending.get();
}

int stress_rounds(int fallback)
{
    const char* text = std::getenv("KORVEX_STRESS_ROUNDS");
    // atoi gives 0 for text that is not a number, so "abc", "0" or "-3" all fall back, while "50"
    // gives 50 rounds.
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : fallback;
}

} // namespace korvex::testing
