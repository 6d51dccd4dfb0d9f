/*
 * Decides under one mutex whether the result or a cancellation comes first. Whichever comes first
 * takes the hook, and the hook runs at most once, outside the lock.
 */
#include "support/foreign_completion.hpp"

namespace korvex::foreign_completion_detail {

bool Core::claim()
{
    // Declared before the guard, so it is destroyed after the lock is released.
    std::move_only_function<void()> hook; // destroyed outside the lock
    const std::scoped_lock guard(lock_);
    if (claimed_) {
        return false;
    }
    claimed_ = true;
    hook = std::move(hook_);
    return true;
}

void Core::request_cancel()
{
    std::move_only_function<void()> hook;
    {
        const std::scoped_lock guard(lock_);
        if (claimed_ || cancel_requested_) {
            return;
        }
        cancel_requested_ = true;
        hook = std::move(hook_);
    }
    // Runs outside the lock, so the hook may complete the operation, which calls claim, without
    // deadlocking.
    if (hook) {
        hook();
    }
}

void Core::set_cancel_hook(std::move_only_function<void()> hook)
{
    {
        const std::scoped_lock guard(lock_);
        if (claimed_) {
            return;
        }
        if (!cancel_requested_) {
            hook_ = std::move(hook);
            return;
        }
    }
    // The cancellation came first: act on it now.
    if (hook) {
        hook();
    }
}

} // namespace korvex::foreign_completion_detail
