#include "support/file_read.hpp"

#include "support/unique_fd.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {

namespace {

// Reads `file` into `bytes` up to its end: when `bytes` is full, it grows (doubled) if `grow`, or
// the reading stops there. The count read, or the errno of the read that failed, which first clears
// `bytes`.
std::expected<std::size_t, int> read_into(int file, std::string& bytes, bool grow)
{
    std::size_t length = 0;
    while (true) {
        if (length == bytes.size()) {
            if (!grow) {
                return length;
            }
            bytes.resize(bytes.size() * 2);
        }
        const ssize_t got = ::read(file, bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int code = errno;
            ::explicit_bzero(bytes.data(), bytes.size());
            return std::unexpected(code);
        }
        if (got == 0) {
            return length;
        }
        length += static_cast<std::size_t>(got);
    }
}

} // namespace

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::unexpected(errno);
    }
    struct stat info{};
    // One byte beyond the size: the read that finds the end needs room.
    std::size_t room = 8192;
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        room = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::string bytes(room, '\0');
    const std::expected<std::size_t, int> length = read_into(file.get(), bytes, true);
    if (!length) {
        return std::unexpected(length.error());
    }
    bytes.resize(*length);
    return bytes;
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        return fail(os_error_text(errno));
    }
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) {
        return fail(os_error_text(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(os_error_text(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail("not a regular file");
    }
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        return fail(too_large);
    }
    // One byte beyond the limit: a file that grew meanwhile shows by filling it.
    std::string bytes(max_bytes + 1, '\0');
    const std::expected<std::size_t, int> length = read_into(file.get(), bytes, false);
    if (!length) {
        return fail(os_error_text(length.error()));
    }
    if (*length > max_bytes) {
        ::explicit_bzero(bytes.data(), bytes.size());
        return fail(too_large);
    }
    bytes.resize(*length);
    return bytes;
}

} // namespace korvex
