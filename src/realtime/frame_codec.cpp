#include "realtime/frame_codec.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace korvex {

std::string EncodeError::text() const
{
    return "client frame needs " + std::to_string(required) + " bytes but the buffer has room for " + std::to_string(remaining);
}

// Protobuf's serializer already writes exactly the protocol's form: fields in ascending order,
// proto3 defaults omitted, optional fields whenever present, a held oneof member even when empty,
// negative int32 sign-extended to ten bytes.
std::expected<void, EncodeError> encode_client_frame(const ClientFrame& frame, std::string& buffer, std::size_t max_size)
{
    const std::size_t required = frame.ByteSizeLong(); // also caches every nested length
    const std::size_t remaining = max_size > buffer.size() ? max_size - buffer.size() : 0;
    if (required > remaining) {
        return std::unexpected(EncodeError{.required = required, .remaining = remaining});
    }
    if (required == 0) {
        return {};
    }
    // (Protobuf caps a message at 2 GiB; no reply comes near that.)
    const std::size_t start = buffer.size();
    buffer.resize_and_overwrite(start + required, [&](char* data, std::size_t) {
        google::protobuf::io::ArrayOutputStream array(data + start, static_cast<int>(required));
        google::protobuf::io::CodedOutputStream out(&array);
        out.SetSerializationDeterministic(true);
        frame.SerializeWithCachedSizes(&out);
        return start + required;
    });
    return {};
}

std::expected<void, EncodeError> encode_client_frame(const ClientFrame& frame, std::string& buffer)
{
    return encode_client_frame(frame, buffer, buffer.max_size());
}

ClientFrame clone_client_frame(const ClientFrame& frame)
{
    return ClientFrame(frame);
}

std::expected<ServerFrame, DecodeError> decode_server_frame(std::string_view bytes)
{
    ServerFrame frame;
    if (auto error = decode_server_frame_into(bytes, frame)) {
        return std::unexpected(std::move(*error));
    }
    return frame;
}

} // namespace korvex
