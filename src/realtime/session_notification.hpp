#pragma once
// The records that the desktop companion hands to reply submission: which exact session a
// notification points at, and the planned notification itself.

#include <optional>
#include <string>

namespace korvex {

// The exact session a notification or menu entry points at.
struct ExactSessionTarget {
    std::string thread_id; // as received, not trimmed
    std::optional<std::string> reply_surface; // one of the seven assistant kinds
    std::optional<std::string> open_surface; // an assistant kind or "cursor"

    friend bool operator==(const ExactSessionTarget&, const ExactSessionTarget&) = default;
};

// One planned notification.
struct SessionNotification {
    ExactSessionTarget target;
    std::string notification_key; // 32 lowercase hexadecimal digits: the session in one state
    std::string title;
    std::string body;

    friend bool operator==(const SessionNotification&, const SessionNotification&) = default;
};

} // namespace korvex
