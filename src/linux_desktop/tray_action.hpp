#pragma once
// The message from the tray menu to the run loop, and the bounded channel that carries it.

#include "linux_desktop/session_rules.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <variant>

namespace korvex {

namespace tray_action {

// "Open {label}" of one session.
struct OpenSession {
    ExactSessionTarget target;
    friend bool operator==(const OpenSession&, const OpenSession&) = default;
};
struct OpenTui {
    friend bool operator==(OpenTui, OpenTui) = default;
};
struct Diagnostics {
    friend bool operator==(Diagnostics, Diagnostics) = default;
};
struct RepairHooks {
    friend bool operator==(RepairHooks, RepairHooks) = default;
};
struct RestartServer {
    friend bool operator==(RestartServer, RestartServer) = default;
};
struct StopServer {
    friend bool operator==(StopServer, StopServer) = default;
};
struct QuitCompanion {
    friend bool operator==(QuitCompanion, QuitCompanion) = default;
};

} // namespace tray_action

// A value: every activation of a menu entry sends its own copy, and the receiver owns it.
using TrayAction =
    std::variant<tray_action::OpenSession, tray_action::OpenTui, tray_action::Diagnostics, tray_action::RepairHooks,
                 tray_action::RestartServer, tray_action::StopServer, tray_action::QuitCompanion>;

// Owned by the run loop, which receives from it; its creator sets the capacity.
using TrayActionChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TrayAction)>;

// The sending end of the tray-action channel. It offers actions without ever waiting, and when it
// goes, the channel closes: the receiver then knows that no action will come any more.
class TrayActionSender {
public:
    explicit TrayActionSender(std::shared_ptr<TrayActionChannel> channel) : channel_(std::move(channel)) {}
    TrayActionSender(TrayActionSender&& other) noexcept = default;
    TrayActionSender& operator=(TrayActionSender&& other) noexcept
    {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~TrayActionSender() { close(); }

    // False, and the action dropped, when the channel is full or closed.
    bool try_send(TrayAction action) { return channel_ && channel_->try_send(boost::system::error_code(), std::move(action)); }

private:
    void close()
    {
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }

    std::shared_ptr<TrayActionChannel> channel_;
};

} // namespace korvex
