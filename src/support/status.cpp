/*
 * Writes text to standard error or standard output under one process-wide mutex, looping over
 * partial writes, so each call's text reaches the descriptor whole before another call may write.
 */
#include "support/status.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace korvex {

namespace {

std::mutex& output_lock()
{
    // A function-local static is built on its first use and shared by every caller.
    static std::mutex lock;
    return lock;
}

// A line that cannot be written (stream closed, reader gone) is dropped: the companion goes on.
void write_whole(int fd, std::string_view text)
{
    const std::scoped_lock guard(output_lock());
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            // A write interrupted by a signal is retried; any other error drops the rest of the
            // text.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // After a partial write, the rest goes out on the next pass.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

void status_line(std::string_view message)
{
    std::string line = "korvex-desktop: ";
    line += message;
    line += '\n';
    write_whole(STDERR_FILENO, line);
}

void write_stderr(std::string_view text)
{
    write_whole(STDERR_FILENO, text);
}

void write_stdout(std::string_view text)
{
    write_whole(STDOUT_FILENO, text);
}

} // namespace korvex
