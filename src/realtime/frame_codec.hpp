#pragma once
// The message codec of the realtime Session stream: client frames to bytes, bytes to server frames.

#include "korvex/v1/client.pb.h"
#include "korvex/v1/frames.pb.h"
#include "realtime/server_frame_decoder.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvex {

using ClientFrame = v1::ClientFrame;
using ServerFrame = v1::ServerFrame;

struct EncodeError {
    std::size_t required; // the frame's encoded length
    std::size_t remaining; // the room the buffer had left

    std::string text() const;
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// Appends the frame's wire bytes (no length prefix: gRPC frames each message itself). A frame with
// no payload appends nothing. Fails, leaving the buffer as it was, when the frame does not fit in
// the room left below `max_size`, the largest size the buffer may reach.
std::expected<void, EncodeError> encode_client_frame(const ClientFrame& frame, std::string& buffer, std::size_t max_size);
std::expected<void, EncodeError> encode_client_frame(const ClientFrame& frame, std::string& buffer);

// An independent deep copy; each transport attempt sends its own.
ClientFrame clone_client_frame(const ClientFrame& frame);

// One received message of the response stream (gRPC framing removed), decoded in full.
std::expected<ServerFrame, DecodeError> decode_server_frame(std::string_view bytes);

} // namespace korvex
