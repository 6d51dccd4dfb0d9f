#include "support/file_read.hpp"

#include "support/unique_fd.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::unexpected(errno);
    }
    struct stat info {};
    // One byte beyond the size: the read that finds the end needs room.
    std::size_t room = 8192;
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        room = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::string bytes(room, '\0');
    std::size_t length = 0;
    while (true) {
        if (length == bytes.size()) {
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t got = ::read(file.get(), bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int code = errno;
            ::explicit_bzero(bytes.data(), bytes.size());
            return std::unexpected(code);
        }
        if (got == 0) {
            bytes.resize(length);
            return bytes;
        }
        length += static_cast<std::size_t>(got);
    }
}

} // namespace korvex
