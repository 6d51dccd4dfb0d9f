// Fuzzes the server frame decoder: no crash or sanitizer report on any input, a failure leaves an
// empty frame and a well-formed path, whatever the strict decoder accepts protobuf's own (mostly
// laxer) parser reads as the same frame, and a decoded frame survives re-encoding.

#include "realtime/server_frame_decoder.hpp"

#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "server_frame_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// Whether some varint could take more than five bytes: five bytes in a row with the high bit set.
bool has_long_varint(std::string_view bytes)
{
    int run = 0;
    for (const char c : bytes) {
        run = (static_cast<unsigned char>(c) & 0x80) != 0 ? run + 1 : 0;
        if (run >= 5) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    korvex::v1::ServerFrame frame;
    if (const auto error = korvex::decode_server_frame_into(bytes, frame)) {
        if (frame.ByteSizeLong() != 0) {
            fault("a failed decode left a partial frame", frame.ShortDebugString());
        }
        const korvex::DecodePathEntry outermost{.message = "ServerFrame", .field = "frame"};
        if (!error->path.empty() && error->path.back() != outermost) {
            fault("a failure path does not end at the frame's member", error->text());
        }
        return 0;
    }

    korvex::v1::ServerFrame reference;
    if (!reference.ParseFromArray(data, static_cast<int>(size))) {
        // Protobuf caps a key at five bytes; the protocol takes any varint key below 2^32.
        if (!has_long_varint(bytes)) {
            fault("protobuf rejects a frame the decoder accepted", frame.ShortDebugString());
        }
        return 0;
    }
    reference.DiscardUnknownFields();
    if (!google::protobuf::util::MessageDifferencer::Equals(frame, reference)) {
        fault("the decoder and protobuf disagree",
              "decoded:  " + frame.ShortDebugString() + "\nprotobuf: " + reference.ShortDebugString());
    }

    // A decoded frame re-encodes to bytes that decode to the same frame.
    std::string again;
    frame.SerializeToString(&again);
    korvex::v1::ServerFrame round_trip;
    if (const auto error = korvex::decode_server_frame_into(again, round_trip)) {
        fault("a re-encoded frame does not decode", error->text());
    }
    if (!google::protobuf::util::MessageDifferencer::Equals(frame, round_trip)) {
        fault("a re-encoded frame decodes differently", round_trip.ShortDebugString());
    }
    return 0;
}
