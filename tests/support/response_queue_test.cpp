// The response queue's own rules, without a wire: what each step queues, and that every body byte
// goes back as credit exactly once. The connections meet it in http_connection_contract_test.

#include "support/response_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvex {
namespace {

namespace asio = boost::asio;
using Kind = HttpResponsePart::Kind;

// A queue on a runtime of its own, with the credit it gave back so far.
struct Fixture {
    asio::io_context io;
    std::size_t credited = 0;
    ResponseQueue queue{io.get_executor(), "HTTP/9", [this](std::size_t bytes) { credited += bytes; }};

    // The next part, when one is there (or the queue's error).
    Result<HttpResponsePart> next()
    {
        auto done = asio::co_spawn(io, queue.next(), asio::use_future);
        io.restart();
        io.run();
        return done.get();
    }

    void head(const std::string& status)
    {
        queue.begin_block();
        EXPECT_TRUE(queue.add_field(":status", status));
        queue.end_block();
    }
};

// Every body byte is credited once: as it is read, or at once when nobody will read it, or when
// a release drops it unread.
TEST(ResponseQueue, EveryBodyByteIsCreditedOnce)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&)> steps;
        std::size_t credited; // after the steps
        std::vector<Kind> read; // what the reader then gets, up to the end or an error
        std::string error; // the error that ends the reading, if any
    };
    const std::vector<Case> cases = {
        {"queued bytes wait for the reader", [](Fixture& f) { f.queue.data("abc"); }, 0, {}, ""},
        {"read bytes",
         [](Fixture& f) {
             f.queue.data("abc");
             f.queue.data("de");
             f.queue.end();
             EXPECT_TRUE(f.next());
         },
         3,
         {Kind::data, Kind::end},
         ""},
        {"bytes after the end",
         [](Fixture& f) {
             f.queue.end();
             f.queue.data("abc");
         },
         3,
         {Kind::end},
         ""},
        {"bytes after a failure, those before it still read",
         [](Fixture& f) {
             f.queue.data("ab");
             f.queue.fail_stream(Error("reset"));
             f.queue.data("cde");
         },
         3,
         {Kind::data},
         "reset"},
        {"unread bytes on release, and bytes after it",
         [](Fixture& f) {
             f.queue.data("ab");
             f.queue.release();
             f.queue.data("cde");
         },
         5,
         {},
         "HTTP/9 stream released"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.steps(f);
        EXPECT_EQ(f.credited, c.credited) << c.name;
        if (c.read.empty() && c.error.empty()) {
            continue; // the reader would wait
        }
        std::vector<Kind> read;
        std::string error;
        for (;;) {
            Result<HttpResponsePart> part = f.next();
            if (!part) {
                error = part.error().message();
                break;
            }
            read.push_back(part->kind);
            if (part->kind == Kind::end) {
                break;
            }
        }
        EXPECT_EQ(read, c.read) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// Interim heads are dropped; the first final block is the head, any later one trailers.
TEST(ResponseQueue, HeaderBlocksBecomeTheHeadAndTrailers)
{
    Fixture f;
    f.head("100");
    f.head("103");
    f.head("200");
    f.queue.begin_block();
    EXPECT_TRUE(f.queue.add_field("grpc-status", "0"));
    f.queue.end_block();
    f.queue.end();
    Result<HttpResponsePart> head = f.next();
    ASSERT_TRUE(head && head->kind == Kind::headers);
    EXPECT_EQ(head->headers, (std::vector<HttpHeader>{{":status", "200"}}));
    Result<HttpResponsePart> trailers = f.next();
    ASSERT_TRUE(trailers && trailers->kind == Kind::trailers);
    EXPECT_EQ(trailers->headers, (std::vector<HttpHeader>{{"grpc-status", "0"}}));
    Result<HttpResponsePart> end = f.next();
    ASSERT_TRUE(end && end->kind == Kind::end);
}

// The field that takes a block past 64 KiB (as HTTP/2 and HTTP/3 count a field: name, value and
// 32 bytes) fails the stream, once; the rest of the block is ignored.
TEST(ResponseQueue, AFieldPastTheCapFailsTheStreamOnce)
{
    Fixture f;
    f.head("200");
    f.queue.begin_block();
    const std::string value(1024 - 32 - 1, 'v'); // 1024 bytes a field with a one-byte name
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(f.queue.add_field("x", value)) << i;
    }
    EXPECT_FALSE(f.queue.add_field("y", ""));
    EXPECT_TRUE(f.queue.add_field("z", ""));
    f.queue.end_block();
    f.queue.end();
    Result<HttpResponsePart> head = f.next();
    ASSERT_TRUE(head && head->kind == Kind::headers);
    Result<HttpResponsePart> failed = f.next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HTTP/9 response header block exceeds 65536 bytes");
}

} // namespace
} // namespace korvex
