/*
 * Turns the pieces of one HTTP response into the reads of a gRPC call. head() checks the HTTP
 * status, a trailers-only grpc-status and the content type. data() buffers body bytes and cuts
 * complete 5-byte-prefixed messages into a queue. trailers(), end() and failed() settle the final
 * outcome. Every ending goes through finish(), which keeps only the first, and take() hands out
 * queued messages before that outcome.
 */
#include "realtime/transport/grpc_response_decoder.hpp"

#include "support/url.hpp"

#include <algorithm>

namespace korvex {

namespace {

// The first header with exactly this name wins; the comparison is case-sensitive.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name)
{
    for (const auto& header : headers) {
        if (header.name == name) {
            return header.value;
        }
    }
    return std::nullopt;
}

// The status that grpc-status (and grpc-message) of a header block give; nothing without one.
std::optional<GrpcStatus> status_of(const std::vector<HttpHeader>& headers)
{
    const auto code = find_header(headers, "grpc-status");
    if (!code) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    // Nine digits at most keeps the value below 10^9, so the sum cannot overflow 32 bits; "14"
    // gives 1*10+4 = 14. After a bad character the loop keeps adding, but the result is then
    // thrown away.
    bool valid = !code->empty() && code->size() <= 9;
    for (const char c : *code) {
        valid = valid && c >= '0' && c <= '9';
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!valid) {
        return GrpcStatus{.code = GrpcCode::Unknown, .message = "invalid grpc-status: " + std::string(*code)};
    }
    const auto message = find_header(headers, "grpc-message");
    // grpc-message travels percent-encoded.
    return GrpcStatus{.code = grpc_code_from_number(number), .message = message ? percent_decode(*message) : std::string()};
}

} // namespace

// A missing or malformed status arrives as 0 and, like any status not listed, maps to Unknown;
// 503, for example, gives Unavailable with the message "HTTP status code 503".
GrpcStatus grpc_status_of_http(int http_status)
{
    GrpcCode code = GrpcCode::Unknown;
    switch (http_status) {
    case 400: code = GrpcCode::Internal; break;
    case 401: code = GrpcCode::Unauthenticated; break;
    case 403: code = GrpcCode::PermissionDenied; break;
    case 404: code = GrpcCode::Unimplemented; break;
    case 429:
    case 502:
    case 503:
    case 504: code = GrpcCode::Unavailable; break;
    default: break;
    }
    return GrpcStatus{.code = code, .message = "HTTP status code " + std::to_string(http_status)};
}

// Only the first outcome counts: a later end, set of trailers or transport failure cannot replace
// one already recorded.
void GrpcResponseDecoder::finish(ChannelRead read)
{
    if (!finished_) {
        finished_ = true;
        final_ = std::move(read);
    }
}

void GrpcResponseDecoder::head(const std::vector<HttpHeader>& headers)
{
    const auto status = find_header(headers, ":status");
    // A missing :status also compares unequal to "200" and lands here. ":status 404" gives 404,
    // hence Unimplemented; "2000" gives 0, hence Unknown.
    if (status != "200") {
        // An HTTP status is three digits; anything else counts as no status (0).
        const std::string_view text = status.value_or("");
        int number = 0;
        if (text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            number = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
        }
        finish(std::unexpected(grpc_status_of_http(number)));
        return;
    }
    // A grpc-status in the head is the trailers-only answer: OK ends the call with no messages,
    // and any other code becomes the call's status.
    if (std::optional<GrpcStatus> trailers_only = status_of(headers)) {
        if (trailers_only->code == GrpcCode::Ok) {
            finish(std::nullopt);
        } else {
            finish(std::unexpected(std::move(*trailers_only)));
        }
        return;
    }
    const auto type = find_header(headers, "content-type").value_or("");
    const bool grpc =
        type == "application/grpc" || type.starts_with("application/grpc+") || type.starts_with("application/grpc;");
    // "application/grpc+proto" and a parameter after ";" are accepted; something like "text/html"
    // ends the call.
    if (!grpc) {
        finish(std::unexpected(
            GrpcStatus{.code = GrpcCode::Unknown, .message = "invalid content-type: \"" + std::string(type) + "\""}));
    }
}

void GrpcResponseDecoder::data(std::string_view bytes)
{
    // Once the call has ended, body bytes are dropped, so nothing more is buffered.
    if (finished_) {
        return;
    }
    buffer_.append(bytes);
    // The messages are taken by offset and what is left moved to the front once per read: erasing
    // each message from the front would move the rest of the read again for every message.
    std::size_t at = 0;
    // With 12 buffered bytes 00 00 00 00 03 'a' 'b' 'c' 00 00 00 00, the first message is 3 bytes
    // and `at` becomes 8; the 4 bytes left form an incomplete prefix and wait for more data.
    while (buffer_.size() - at >= 5) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[at + i])); };
        // Any nonzero flag byte fails the call, since no decompression is done here.
        if (byte(0) != 0) {
            finish(std::unexpected(
                GrpcStatus{.code = GrpcCode::Internal, .message = "compressed message received without grpc-encoding"}));
            return;
        }
        const std::uint32_t size = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
        // Checked before the body is awaited, so an oversized length fails at once instead of
        // buffering up to that size.
        if (size > MAX_GRPC_RECEIVE_MESSAGE_BYTES) {
            finish(std::unexpected(GrpcStatus{.code = GrpcCode::ResourceExhausted,
                                              .message = "received message larger than max (" + std::to_string(size) + " vs. " +
                                                         std::to_string(MAX_GRPC_RECEIVE_MESSAGE_BYTES) + ")"}));
            return;
        }
        // Both sizes are already known to be at least at + 5, so the subtraction cannot wrap.
        if (buffer_.size() - at - 5 < size) {
            break;
        }
        messages_.emplace_back(buffer_, at + 5, size);
        at += 5 + static_cast<std::size_t>(size);
    }
    // Keeps an incomplete message's bytes at the front for the next call; the early returns above
    // skip this, and finished_ then keeps the buffer from being used again.
    buffer_.erase(0, at);
}

void GrpcResponseDecoder::trailers(const std::vector<HttpHeader>& headers)
{
    std::optional<GrpcStatus> status = status_of(headers);
    if (!status) {
        // A trailer block without grpc-status fails as Unknown even if every message arrived
        // whole.
        finish(std::unexpected(GrpcStatus{.code = GrpcCode::Unknown, .message = "trailers without grpc-status"}));
    } else if (status->code != GrpcCode::Ok) {
        finish(std::unexpected(std::move(*status)));
    } else {
        // OK trailers count as the end, so a partial message still in the buffer fails the call.
        end();
    }
}

void GrpcResponseDecoder::end()
{
    // Leftover bytes mean the body stopped partway: with 00 00 00 00 05 'h' 'i' buffered, 3 of the
    // 5 payload bytes are missing, so the call fails as Internal.
    if (!buffer_.empty()) {
        finish(std::unexpected(GrpcStatus{.code = GrpcCode::Internal, .message = "response ended inside a message"}));
        return;
    }
    finish(std::nullopt);
}

void GrpcResponseDecoder::failed(const Error& error)
{
    finish(std::unexpected(GrpcStatus{.code = GrpcCode::Unavailable, .message = error.message()}));
}

// Messages queued before the ending are still delivered first.
std::optional<ChannelRead> GrpcResponseDecoder::take()
{
    if (!messages_.empty()) {
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        return ChannelRead(std::move(message));
    }
    // final_ is copied, not moved, so the end or the status repeats on every later call; while the
    // call is open and no message is queued, the result is empty.
    return final_;
}

} // namespace korvex
