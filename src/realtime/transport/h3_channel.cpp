#include "realtime/transport/h3_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvex {

namespace asio = boost::asio;

namespace {

std::optional<std::string_view> find_header(const std::vector<H3Header>& headers, std::string_view name)
{
    for (const auto& header : headers) {
        if (header.name == name) {
            return header.value;
        }
    }
    return std::nullopt;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// grpc-message is percent-encoded; a malformed escape stays as it is.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The status that grpc-status (and grpc-message) of a header block give; nothing without one.
std::optional<GrpcStatus> status_of(const std::vector<H3Header>& headers)
{
    const auto code = find_header(headers, "grpc-status");
    if (!code) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    bool valid = !code->empty() && code->size() <= 9;
    for (const char c : *code) {
        valid = valid && c >= '0' && c <= '9';
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!valid) {
        return GrpcStatus{.code = GrpcCode::Unknown, .message = "invalid grpc-status: " + std::string(*code)};
    }
    const auto message = find_header(headers, "grpc-message");
    return GrpcStatus{.code = grpc_code_from_number(number), .message = message ? percent_decoded(*message) : std::string()};
}

std::string grpc_frame(std::string_view payload)
{
    std::string framed(5, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    framed[1] = static_cast<char>(size >> 24);
    framed[2] = static_cast<char>(size >> 16);
    framed[3] = static_cast<char>(size >> 8);
    framed[4] = static_cast<char>(size);
    framed.append(payload);
    return framed;
}

// Sends the request messages as they come; the end of the messages ends the request stream.
// Stops without a word once the call is gone.
asio::awaitable<void> send_request_messages(std::unique_ptr<RequestMessages> messages, std::weak_ptr<H3Stream> stream)
{
    for (;;) {
        std::optional<std::string> message = co_await messages->next();
        const std::shared_ptr<H3Stream> target = stream.lock();
        if (!target) {
            co_return;
        }
        if (!message) {
            target->finish();
            co_return;
        }
        target->send(grpc_frame(*message));
    }
}

class H3ChannelCall final : public ChannelCall {
public:
    H3ChannelCall(std::shared_ptr<H3Stream> stream, GrpcResponseDecoder decoder)
        : stream_(std::move(stream)), decoder_(std::move(decoder))
    {
    }

    asio::awaitable<ChannelRead> read() override
    {
        for (;;) {
            if (std::optional<ChannelRead> known = decoder_.take()) {
                co_return std::move(*known);
            }
            Result<H3ResponsePart> part = co_await stream_->next();
            if (!part) {
                decoder_.failed(part.error());
                continue;
            }
            switch (part->kind) {
            case H3ResponsePart::Kind::headers: decoder_.head(part->headers); break;
            case H3ResponsePart::Kind::data: decoder_.data(part->data); break;
            case H3ResponsePart::Kind::trailers: decoder_.trailers(part->headers); break;
            case H3ResponsePart::Kind::end: decoder_.end(); break;
            }
        }
    }

private:
    std::shared_ptr<H3Stream> stream_;
    GrpcResponseDecoder decoder_;
};

} // namespace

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

void GrpcResponseDecoder::finish(ChannelRead read)
{
    if (!finished_) {
        finished_ = true;
        final_ = std::move(read);
    }
}

void GrpcResponseDecoder::head(const std::vector<H3Header>& headers)
{
    const auto status = find_header(headers, ":status");
    if (status != "200") {
        int number = 0;
        for (const char c : status.value_or("")) {
            number = c >= '0' && c <= '9' ? number * 10 + (c - '0') : number;
        }
        finish(std::unexpected(grpc_status_of_http(number)));
        return;
    }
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
    if (!grpc) {
        finish(std::unexpected(
            GrpcStatus{.code = GrpcCode::Unknown, .message = "invalid content-type: \"" + std::string(type) + "\""}));
    }
}

void GrpcResponseDecoder::data(std::string_view bytes)
{
    if (finished_) {
        return;
    }
    buffer_.append(bytes);
    while (buffer_.size() >= 5) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])); };
        if (byte(0) != 0) {
            finish(std::unexpected(
                GrpcStatus{.code = GrpcCode::Internal, .message = "compressed message received without grpc-encoding"}));
            return;
        }
        const std::uint32_t size = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
        if (buffer_.size() - 5 < size) {
            return;
        }
        messages_.push_back(buffer_.substr(5, size));
        buffer_.erase(0, 5 + static_cast<std::size_t>(size));
    }
}

void GrpcResponseDecoder::trailers(const std::vector<H3Header>& headers)
{
    std::optional<GrpcStatus> status = status_of(headers);
    if (!status) {
        finish(std::unexpected(GrpcStatus{.code = GrpcCode::Unknown, .message = "trailers without grpc-status"}));
    } else if (status->code != GrpcCode::Ok) {
        finish(std::unexpected(std::move(*status)));
    } else {
        end();
    }
}

void GrpcResponseDecoder::end()
{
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

std::optional<ChannelRead> GrpcResponseDecoder::take()
{
    if (!messages_.empty()) {
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        return ChannelRead(std::move(message));
    }
    return final_;
}

H3GrpcChannel::H3GrpcChannel(std::shared_ptr<QuicClientEndpoint> endpoint, std::string address, std::uint16_t port,
                             std::string authority, std::string server_name)
    : connection_(std::make_unique<H3Connection>(std::move(endpoint), std::move(address), port, std::move(server_name))),
      authority_(std::move(authority))
{
}

H3GrpcChannel::~H3GrpcChannel() = default;

asio::awaitable<Result<void>> H3GrpcChannel::wait_ready()
{
    Result<void> connected = co_await connection_->connect();
    co_return connected;
}

asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>>
H3GrpcChannel::start_call(std::string path, GrpcMetadata metadata, std::unique_ptr<RequestMessages> messages)
{
    std::vector<H3Header> headers{{":method", "POST"},
                                  {":scheme", "https"},
                                  {":authority", authority_},
                                  {":path", std::move(path)},
                                  {"content-type", "application/grpc"},
                                  {"te", "trailers"}};
    for (auto& [key, value] : metadata) {
        headers.push_back({std::move(key), std::move(value)});
    }
    Result<std::unique_ptr<H3Stream>> opened = co_await connection_->open_request(std::move(headers));
    if (!opened) {
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Unavailable, .message = opened.error().message()});
    }
    std::shared_ptr<H3Stream> stream = std::move(*opened);
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, send_request_messages(std::move(messages), stream), asio::detached);

    // The call is open once the response head has arrived.
    GrpcResponseDecoder decoder;
    Result<H3ResponsePart> first = co_await stream->next();
    if (!first) {
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Unavailable, .message = first.error().message()});
    }
    if (first->kind != H3ResponsePart::Kind::headers) {
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Internal, .message = "response without a head"});
    }
    decoder.head(first->headers);
    if (decoder.ended_early()) {
        std::optional<ChannelRead> outcome = decoder.take();
        if (outcome && !*outcome) {
            co_return std::unexpected(std::move(outcome->error()));
        }
    }
    co_return std::make_unique<H3ChannelCall>(std::move(stream), std::move(decoder));
}

} // namespace korvex
