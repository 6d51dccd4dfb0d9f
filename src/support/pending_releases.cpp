/*
 * Keeps one process-wide count under a mutex: each ticket adds one when made and removes one when
 * destroyed, and a flush waits on a condition variable until the count reaches zero or its limit
 * passes.
 */
#include "support/pending_releases.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace korvex {

namespace {

class PendingReleases {
public:
    static PendingReleases& instance()
    {
        // Never destroyed: a release may still end while the process exits.
        static PendingReleases* const pending = new PendingReleases;
        return *pending;
    }
    void add()
    {
        const std::scoped_lock guard(lock_);
        ++count_;
    }
    void done()
    {
        const std::scoped_lock guard(lock_);
        // Only the step to zero wakes the waiters.
        if (--count_ == 0) {
            drained_.notify_all();
        }
    }
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock_);
        // The predicate skips spurious wakeups, and an already empty count returns true at once.
        return drained_.wait_for(guard, limit, [this] { return count_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable drained_;
    std::size_t count_ = 0;
};

} // namespace

ReleaseTicket::ReleaseTicket()
{
    PendingReleases::instance().add();
}

// The source gives up its share, so its destructor does not count the release a second time.
ReleaseTicket::ReleaseTicket(ReleaseTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}

ReleaseTicket::~ReleaseTicket()
{
    if (held_) {
        PendingReleases::instance().done();
    }
}

bool flush_pending_releases(std::chrono::milliseconds limit)
{
    return PendingReleases::instance().wait(limit);
}

} // namespace korvex
