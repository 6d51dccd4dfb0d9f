#pragma once
// Delivering a reply typed into a notification to its exact session: one command on the control
// plane's Session stream, accepted once the CommandAck with the same client mutation id says so.

#include "realtime/frame_codec.hpp"
#include "realtime/realtime_client.hpp"
#include "realtime/session_notification.hpp"
#include "support/error.hpp"
#include "support/grpc_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace korvex {

// "linux-notification-reply-" and the notification key: every delivery of a reply to one
// notification carries the same id.
std::string reply_client_mutation_id(const SessionNotification& notification);

// The client_command frame holding exact_session_reply; fails with "session has no supported
// exact assistant reply surface" when the target has none.
Result<ClientFrame> build_exact_session_reply(const SessionNotification& notification, const std::string& reply);

// 90 seconds for a command_2, else 2 seconds.
std::chrono::milliseconds command_ack_timeout(const ClientFrame& frame);

// Reads responses until the CommandAck for `client_mutation_id`, skipping every other frame. The
// end of the stream gives NotFound "matching command ack not received"; a stream error comes back
// unchanged.
boost::asio::awaitable<std::expected<v1::CommandAck, GrpcStatus>> wait_for_matching_ack(SessionResponses& responses,
                                                                                        const std::string& client_mutation_id);

// Opens the Session call on the first endpoint that works and waits, from the moment it opened,
// command_ack_timeout(frame) for the matching acknowledgement. Success means it was accepted.
// Cancelling the awaiting coroutine releases the call and throws operation_aborted.
boost::asio::awaitable<Result<void>> submit_client_command(const std::string& base_url, ClientFrame frame,
                                                           const std::string& client_mutation_id);

// The notification task's reply submitter. Prints nothing; any failure is the caller's to handle.
boost::asio::awaitable<Result<void>> submit_notification_reply(const std::string& base_url,
                                                               const SessionNotification& notification, const std::string& reply);

} // namespace korvex
