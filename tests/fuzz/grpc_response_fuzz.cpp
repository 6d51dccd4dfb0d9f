// Fuzzes the response side of gRPC (over HTTP/2 and HTTP/3 alike) with what a peer controls: the
// header blocks and the body's data pieces. No crash or sanitizer report on any input; the messages handed out are
// exactly the 5-byte-prefixed messages of the body, in order; the call always ends once the
// response has ended, and its last read repeats.
//
// Input: a header block ("name: value" lines), a blank line, then the body; the body's first byte
// gives the size of its data pieces (1 to 256) and a last line starting "\n\n" after the body is a
// trailer block.

#include "realtime/transport/grpc_response_decoder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "grpc_response_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::vector<korvex::HttpHeader> header_block(std::string_view text)
{
    std::vector<korvex::HttpHeader> headers;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t colon = line.find(": ");
        if (colon != std::string_view::npos) {
            headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
        }
    }
    return headers;
}

// The messages a well-behaved reader finds in `body`: complete, uncompressed, within the limit.
std::vector<std::string> expected_messages(std::string_view body)
{
    std::vector<std::string> messages;
    while (body.size() >= 5 && body[0] == 0) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
        const std::uint32_t size = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
        if (size > korvex::MAX_GRPC_RECEIVE_MESSAGE_BYTES || body.size() - 5 < size) {
            break;
        }
        messages.emplace_back(body.substr(5, size));
        body.remove_prefix(5 + size);
    }
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t blank = input.find("\n\n");
    const std::string_view head = input.substr(0, blank);
    std::string_view body = blank == std::string_view::npos ? std::string_view() : input.substr(blank + 2);
    std::string_view trailers;
    bool has_trailers = false;
    if (const std::size_t last = body.rfind("\n\n"); last != std::string_view::npos) {
        trailers = body.substr(last + 2);
        body = body.substr(0, last);
        has_trailers = true;
    }
    std::size_t piece = 1;
    if (!body.empty()) {
        piece = static_cast<unsigned char>(body[0]) + 1;
        body.remove_prefix(1);
    }

    korvex::GrpcResponseDecoder decoder;
    const std::vector<korvex::HttpHeader> head_headers = header_block(head);
    decoder.head(head_headers);
    const bool head_accepted = !decoder.ended_early();
    for (std::size_t at = 0; at < body.size(); at += piece) {
        decoder.data(body.substr(at, piece));
    }
    if (has_trailers) {
        decoder.trailers(header_block(trailers));
    }
    decoder.end();

    std::vector<std::string> messages;
    std::optional<korvex::ChannelRead> last;
    for (std::size_t reads = 0;; ++reads) {
        std::optional<korvex::ChannelRead> read = decoder.take();
        if (!read) {
            fault("an ended response left the call waiting", std::string(input));
        }
        if (read->has_value() && read->value().has_value()) {
            messages.push_back(*read->value());
            if (reads > size) {
                fault("more messages than the body can hold", std::string(input));
            }
            continue;
        }
        last = std::move(read);
        break;
    }
    if (decoder.take() != last) {
        fault("the last read does not repeat", std::string(input));
    }
    if (head_accepted) {
        const std::vector<std::string> expected = expected_messages(body);
        if (messages.size() > expected.size() || !std::equal(messages.begin(), messages.end(), expected.begin())) {
            fault("messages differ from the body's messages", std::string(input));
        }
    } else if (!messages.empty()) {
        fault("messages after a head that ended the call", std::string(input));
    }
    return 0;
}
