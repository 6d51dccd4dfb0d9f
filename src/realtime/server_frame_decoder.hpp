#pragma once
// The strict decoder of the control plane's server frames; frame_codec.hpp wraps it for the rest of
// the program.

#include "korvex/v1/frames.pb.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// One step of a decode failure's way out: the message and the field (or oneof) it passed through.
struct DecodePathEntry {
    std::string_view message;
    std::string_view field;

    friend bool operator==(const DecodePathEntry&, const DecodePathEntry&) = default;
};

struct DecodeError {
    std::string description;
    // Innermost first; a failure inside a frame member ends with {"ServerFrame", "frame"}.
    std::vector<DecodePathEntry> path;

    // "failed to decode server frame: TextChunk.content: ServerFrame.frame: invalid UTF-8 in string"
    std::string text() const;
};

// A cursor over received bytes; no read passes its end.
class WireInput {
public:
    explicit WireInput(std::string_view bytes) : bytes_(bytes) {}
    // The cursor only borrows the bytes.
    explicit WireInput(std::string&&) = delete;

    bool empty() const { return bytes_.empty(); }
    std::size_t remaining() const { return bytes_.size(); }

    // A varint of at most ten bytes whose value fits 64 bits; false when truncated or malformed.
    bool read_varint(std::uint64_t& value);
    // The next `size` bytes; false (and nothing consumed) when fewer remain.
    bool read_bytes(std::size_t size, std::string_view& out);

private:
    std::string_view bytes_;
};

inline constexpr std::uint32_t SERVER_FRAME_NESTING_BUDGET = 100;

// Decodes one received message (gRPC framing removed) into `frame`, which is cleared first and
// left empty on failure.
std::optional<DecodeError> decode_server_frame_into(std::string_view bytes, v1::ServerFrame& frame);

// One occurrence of a member (fields 1 to 11) of the frame's oneof `frame`.
std::optional<DecodeError> decode_server_frame_variant(v1::ServerFrame& frame, std::uint32_t field_number,
                                                       std::uint32_t wire_type, WireInput& input, std::uint32_t budget);

// One occurrence of any field of any server message, driven by its descriptor: defined fields are
// checked and merged, others skipped.
std::optional<DecodeError> decode_message_field(google::protobuf::Message& message, std::uint32_t field_number,
                                                std::uint32_t wire_type, WireInput& input, std::uint32_t budget);

} // namespace korvex
