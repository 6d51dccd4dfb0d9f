#include "support/file_read.hpp"

#include "support/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {

namespace {

// Reads `file` into `bytes` up to its end or `limit` bytes: when `bytes` is full below the limit, it
// grows (doubled, at least by one byte, at most to the limit). The count read, or the errno of the read that failed, which
// first clears `bytes`.
std::expected<std::size_t, int> read_into(int file, std::string& bytes, std::size_t limit)
{
    std::size_t length = 0;
    while (true) {
        if (length == bytes.size()) {
            if (length >= limit) {
                return length;
            }
            bytes.resize(length + std::min(std::max<std::size_t>(length, 1), limit - length));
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

// "64 KiB", "64 MiB", or "N bytes" for a count that is neither.
std::string size_text(std::size_t bytes)
{
    constexpr std::size_t KIB = 1024;
    if (bytes != 0 && bytes % (KIB * KIB) == 0) {
        return std::to_string(bytes / (KIB * KIB)) + " MiB";
    }
    if (bytes != 0 && bytes % KIB == 0) {
        return std::to_string(bytes / KIB) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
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
    const std::expected<std::size_t, int> length = read_into(file.get(), bytes, std::numeric_limits<std::size_t>::max());
    if (!length) {
        return std::unexpected(length.error());
    }
    bytes.resize(*length);
    return bytes;
}

Result<std::optional<std::string>> read_small_regular_file_if_present(const std::filesystem::path& path, std::size_t max_bytes)
{
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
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
    const std::string too_large = "larger than " + size_text(max_bytes);
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        return fail(too_large);
    }
    // Room for the size it has now and one byte more, where a file that grew meanwhile shows: the
    // buffer then grows, up to one byte beyond the limit.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const std::expected<std::size_t, int> length = read_into(file.get(), bytes, max_bytes + 1);
    if (!length) {
        return fail(os_error_text(length.error()));
    }
    if (*length > max_bytes) {
        ::explicit_bzero(bytes.data(), bytes.size());
        return fail(too_large);
    }
    bytes.resize(*length);
    return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    Result<std::optional<std::string>> bytes = read_small_regular_file_if_present(path, max_bytes);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    if (!*bytes) {
        return fail(os_error_text(ENOENT));
    }
    return std::move(**bytes);
}

} // namespace korvex
