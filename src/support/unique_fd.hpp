#pragma once
// The owner of one raw file descriptor: it is closed exactly once, when its owner lets it go.

#include "support/error.hpp"

#include <expected>
#include <utility>

namespace korvex {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over to a new owner.
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held (what close says is not looked at) and takes `fd`.
    void reset(int fd = -1);
    // Closes now and reports a failure: for a written file, whose data may fail to land only here.
    Result<void> close();

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// pipe2 with these flags (O_CLOEXEC, O_NONBLOCK); the errno on failure.
std::expected<Pipe, int> open_pipe(int flags);

} // namespace korvex
