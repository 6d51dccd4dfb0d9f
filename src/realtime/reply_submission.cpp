/*
 * Delivers a reply typed into a notification as an exact-session-reply command over a fresh
 * Session call. submit_client_command resolves the endpoints, opens the transport with the frame
 * as its first request, and checks for cancellation. It then reads responses until the
 * acknowledgement carrying the frame's client mutation id arrives, or until command_ack_timeout
 * ends. The call is released before the outcome is examined. A time-out, a stream status and a
 * rejection each become a Result failure. submit_notification_reply builds the frame, computes the
 * same mutation id, submits, and adds context to the result.
 */
#include "realtime/reply_submission.hpp"

#include "realtime/certificate_pin.hpp"
#include "realtime/endpoints.hpp"
#include "realtime/session_transport.hpp"
#include "support/cancellation.hpp"
#include "support/time_limit.hpp"

#include <expected>
#include <optional>

namespace korvex {

namespace asio = boost::asio;

std::string reply_client_mutation_id(const SessionNotification& notification)
{
    return "linux-notification-reply-" + notification.notification_key;
}

Result<ClientFrame> build_exact_session_reply(const SessionNotification& notification, const std::string& reply)
{
    // Without a reply surface no frame is built, and nothing is sent.
    if (!notification.target.reply_surface) {
        return fail("session has no supported exact assistant reply surface");
    }
    ClientFrame frame;
    v1::ExactSessionReply& command = *frame.mutable_client_command()->mutable_exact_session_reply();
    command.set_notification_key(notification.notification_key);
    command.set_thread_id(notification.target.thread_id);
    command.set_text(reply);
    command.set_assistant_surface(*notification.target.reply_surface);
    command.set_client_mutation_id(reply_client_mutation_id(notification));
    return frame;
}

std::chrono::milliseconds command_ack_timeout(const ClientFrame& frame)
{
    // A client_command holding command_2 gets 90 seconds. Every other frame, including one with no
    // client_command at all, gets 2 seconds.
    if (frame.has_client_command() && frame.client_command().has_command_2()) {
        return std::chrono::seconds(90);
    }
    return std::chrono::seconds(2);
}

asio::awaitable<std::expected<v1::CommandAck, GrpcStatus>> wait_for_matching_ack(SessionResponses& responses,
                                                                                 const std::string& client_mutation_id)
{
    while (true) {
        SessionRead read = co_await responses.next();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (!*read) {
            // The stream ended cleanly before any matching acknowledgement, so the loop cannot
            // wait any longer.
            co_return std::unexpected(GrpcStatus{.code = GrpcCode::NotFound, .message = "matching command ack not received"});
        }
        ServerFrame& frame = **read;
        // Acknowledgements for other mutation ids are skipped like any other frame.
        if (frame.has_command_ack() && frame.command_ack().client_mutation_id() == client_mutation_id) {
            co_return std::move(*frame.mutable_command_ack());
        }
    }
}

asio::awaitable<Result<void>> submit_client_command(const std::string& base_url, ClientFrame frame,
                                                    const std::string& client_mutation_id)
{
    std::optional<std::string> pin = local_h3_certificate_pin();
    // This is computed before the frame is moved into the transport below.
    const std::chrono::milliseconds timeout = command_ack_timeout(frame);
    Result<std::vector<SessionEndpoint>> endpoints = session_endpoints(base_url, std::move(pin));
    if (!endpoints) {
        co_return std::unexpected(std::move(endpoints.error()));
    }
    Result<SessionCall> call = co_await open_session_transport(std::move(*endpoints), std::move(frame));
    // A submission whose task is being stopped ends as every cancelled operation does, not with
    // a failed delivery (whose fallback would open a terminal).
    co_await throw_if_cancelled();
    if (!call) {
        co_return std::unexpected(std::move(call.error()));
    }

    // The time-out starts now that the call is open. Whichever ends first cancels the other.
    auto waiting = wait_for_matching_ack(call->responses, client_mutation_id);
    // Nothing here means the time limit ended first and the wait was cancelled.
    std::optional<std::expected<v1::CommandAck, GrpcStatus>> outcome = co_await within(timeout, std::move(waiting));

    // Release the call: the response stream first (which ends the call), then the client, the
    // sender last (the order of SessionCall's members), so the request stream is never
    // half-closed while the acknowledgement is awaited.
    {
        // Moving into a scoped const destroys the call at the closing brace. That happens before
        // the outcome is read and before the second cancellation check.
        const SessionCall done = std::move(*call);
    }

    co_await throw_if_cancelled();
    if (!outcome) {
        co_return fail("local Session command ACK timed out");
    }
    std::expected<v1::CommandAck, GrpcStatus>& ack = *outcome;
    if (!ack) {
        // The stream's GrpcStatus becomes an Error with this context on top.
        co_return std::unexpected(ack.error().error().context("local Session command ACK failed"));
    }
    if (!ack->accepted()) {
        // An empty reject reason becomes "command rejected".
        co_return fail(ack->reject_reason().empty() ? std::string("command rejected") : ack->reject_reason());
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> submit_notification_reply(const std::string& base_url, const SessionNotification& notification,
                                                        const std::string& reply)
{
    Result<ClientFrame> frame = build_exact_session_reply(notification, reply);
    if (!frame) {
        co_return std::unexpected(std::move(frame.error()));
    }
    const std::string client_mutation_id = reply_client_mutation_id(notification);
    Result<void> submitted = co_await submit_client_command(base_url, std::move(*frame), client_mutation_id);
    co_return with_context(std::move(submitted), "submit notification reply to exact Korvex session");
}

} // namespace korvex
