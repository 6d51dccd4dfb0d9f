// The response side of a gRPC call over either HTTP connection: heads, messages split across data
// pieces, trailers and every way a peer's answer ends the call.

#include "realtime/transport/grpc_response_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {
namespace {

TEST(GrpcResponseDecoder, TurnsResponsePiecesIntoReads)
{
    const auto frame = [](std::string_view payload) {
        std::string bytes(5, '\0');
        bytes[4] = static_cast<char>(payload.size());
        return bytes + std::string(payload);
    };
    const std::vector<HttpHeader> ok_head{{":status", "200"}, {"content-type", "application/grpc"}};
    {
        GrpcResponseDecoder decoder;
        decoder.head(ok_head);
        EXPECT_FALSE(decoder.take().has_value());
        const std::string both = frame("one") + frame("");
        decoder.data(both.substr(0, 6));
        EXPECT_FALSE(decoder.take().has_value());
        decoder.data(both.substr(6));
        decoder.trailers({{"grpc-status", "0"}});
        EXPECT_EQ(decoder.take(), ChannelRead(std::string("one")));
        EXPECT_EQ(decoder.take(), ChannelRead(std::string()));
        EXPECT_EQ(decoder.take(), ChannelRead(std::nullopt));
        EXPECT_EQ(decoder.take(), ChannelRead(std::nullopt));
    }
    struct Case {
        std::vector<HttpHeader> head;
        std::string data;
        std::optional<std::vector<HttpHeader>> trailers;
        GrpcStatus status;
    };
    const std::vector<Case> cases = {
        {{{":status", "503"}}, "", std::nullopt, {GrpcCode::Unavailable, "HTTP status code 503"}},
        {{{":status", "404"}}, "", std::nullopt, {GrpcCode::Unimplemented, "HTTP status code 404"}},
        // A status of the peer's own invention overflows nothing.
        {{{":status", "20099999999999999999"}}, "", std::nullopt, {GrpcCode::Unknown, "HTTP status code 0"}},
        {{{":status", "200"}, {"content-type", "text/plain"}},
         "",
         std::nullopt,
         {GrpcCode::Unknown, "invalid content-type: \"text/plain\""}},
        {{{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "7"}, {"grpc-message", "no%20way"}},
         "",
         std::nullopt,
         {GrpcCode::PermissionDenied, "no way"}},
        {ok_head, "", std::vector<HttpHeader>{{"grpc-status", "13"}, {"grpc-message", "boom"}}, {GrpcCode::Internal, "boom"}},
        {ok_head, "", std::vector<HttpHeader>{{"grpc-status", "x"}}, {GrpcCode::Unknown, "invalid grpc-status: x"}},
        {ok_head,
         std::string("\1\0\0\0\0", 5),
         std::nullopt,
         {GrpcCode::Internal, "compressed message received without grpc-encoding"}},
        {ok_head, std::string("\0\0\0\0\5ab", 7), std::nullopt, {GrpcCode::Internal, "response ended inside a message"}},
        // A peer announcing a message beyond the receive limit cannot make us buffer it.
        {ok_head,
         std::string("\0\0\x40\0\1", 5),
         std::nullopt,
         {GrpcCode::ResourceExhausted, "received message larger than max (4194305 vs. 4194304)"}},
    };
    for (const auto& c : cases) {
        GrpcResponseDecoder decoder;
        decoder.head(c.head);
        decoder.data(c.data);
        if (c.trailers) {
            decoder.trailers(*c.trailers);
        }
        decoder.end();
        const auto read = decoder.take();
        ASSERT_TRUE(read.has_value());
        ASSERT_FALSE(read->has_value()) << c.status.text();
        EXPECT_EQ(read->error(), c.status);
        EXPECT_EQ(decoder.take(), read);
    }
}

TEST(GrpcResponseDecoder, ManyMessagesInOneReadOrSplitAnywhere)
{
    // Messages of 0 to 300 bytes (a length that needs two bytes of the prefix); every split of the
    // stream, whole, inside a prefix or a payload, keeps each message and its order, and what a
    // read leaves unfinished is completed by the next.
    std::vector<std::string> payloads;
    std::string stream;
    for (std::size_t n = 0; n < 400; ++n) {
        const std::size_t size = n % 7 == 6 ? 300 : n % 5;
        std::string payload(size, static_cast<char>('a' + n % 26));
        stream += std::string(3, '\0') + static_cast<char>(size >> 8) + static_cast<char>(size & 0xFF) + payload;
        payloads.push_back(std::move(payload));
    }
    const std::vector<HttpHeader> ok_head{{":status", "200"}, {"content-type", "application/grpc"}};
    for (const std::size_t piece : {stream.size(), stream.size() - 1, std::size_t{1}, std::size_t{3}, std::size_t{5},
                                    std::size_t{6}, std::size_t{7}, std::size_t{13}, std::size_t{301}, std::size_t{4096}}) {
        GrpcResponseDecoder decoder;
        decoder.head(ok_head);
        std::vector<std::string> taken;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.data(std::string_view(stream).substr(at, piece));
            std::optional<ChannelRead> read = decoder.take();
            for (; read && *read && **read; read = decoder.take()) {
                taken.push_back(std::move(***read));
            }
            EXPECT_FALSE(read.has_value()) << "pieces of " << piece;
        }
        decoder.end();
        EXPECT_EQ(decoder.take(), ChannelRead(std::nullopt)) << "pieces of " << piece;
        EXPECT_EQ(taken, payloads) << "pieces of " << piece;
    }
}

} // namespace
} // namespace korvex
