#include "support/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace korvex {

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Result<void> UniqueFd::close()
{
    // Linux releases the descriptor even when close fails: never retry it.
    if (::close(release()) != 0) {
        return fail(os_error_text(errno));
    }
    return {};
}

std::expected<Pipe, int> open_pipe(int flags)
{
    int fds[2];
    if (::pipe2(fds, flags) != 0) {
        return std::unexpected(errno);
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace korvex
