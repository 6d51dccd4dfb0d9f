#pragma once
// The response side of one request stream, kept alike by both client connections (HTTP/2 on
// nghttp2, HTTP/3 on nghttp3): header blocks as they are collected, the parts waiting for the
// reader, the end or the failure, the wake-up of a waiting reader, and the flow-control credit of
// the body bytes. What belongs to a protocol's wire stays in its connection: request bodies,
// resets, GOAWAY, and how a stream whose header block is too large is reset.
//
//     // in the connection, on its strand
//     auto response = std::make_shared<ResponseQueue>(strand, "HTTP/2", [this, id](std::size_t bytes) { consume(id, bytes); });
//     response->add_field(name, value);   // from the library's callbacks
//     Result<HttpResponsePart> part = co_await response->next();   // for the reader
//
// The rules:
// - Strand-confined: every member runs on the executor given to the constructor (the connection's
//   strand), the library's callbacks included. The caller of next() keeps the queue alive until
//   next() completes (the connections hold it by shared_ptr for the time of a read).
// - Header blocks: begin_block() starts one, add_field() adds a field, counted as
//   MAX_HEADER_BLOCK_BYTES counts it. The field that takes a block past that cap fails the stream
//   with "{protocol} response header block exceeds 65536 bytes" and makes add_field() answer false,
//   once: the connection then resets the stream as its protocol does. end_block() hands the block
//   over: an interim head (":status" 1xx) is dropped, the first other block is the head, any
//   later one trailers.
// - Parts come out of next() in their order of arrival. end() queues `end`; fail_stream(error) makes
//   the error next()'s answer once the parts queued before it are read. Whichever of the two comes
//   first stands, and nothing is queued after it: later fields are ignored, later body bytes
//   dropped.
// - Credit: every body byte given to data() goes back through `credit` exactly once: when next()
//   hands it to the reader, at once when nobody will read it (after the end, a failure or
//   release()), or when release() drops it unread. `credit` only tells the library (it may run
//   inside one of the library's callbacks, so it must not write); the connection sends its window
//   updates after next() and after its own calls.
// - release(): the reader has let go. Unread parts are dropped (their bytes credited), and next()
//   fails with "{protocol} stream released" from then on.
// - next() waits while nothing is queued. Cancelling the awaiting coroutine loses nothing: next()
//   completes with "{protocol} read cancelled" and what it would have taken stays for the next
//   call.

#include "support/error.hpp"
#include "support/event_signal.hpp"
#include "support/http_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

class ResponseQueue {
public:
    // Gives `bytes` of body back to the flow-control windows of the stream and the connection.
    using Credit = std::function<void(std::size_t bytes)>;

    // `protocol` ("HTTP/2", "HTTP/3") begins the queue's own error texts.
    ResponseQueue(const boost::asio::any_io_executor& executor, std::string protocol, Credit credit);
    ResponseQueue(const ResponseQueue&) = delete;
    ResponseQueue& operator=(const ResponseQueue&) = delete;

    void begin_block();
    // False once, for the field that takes the block past MAX_HEADER_BLOCK_BYTES: the stream has
    // failed, and the connection resets it.
    bool add_field(std::string_view name, std::string_view value);
    void end_block();

    void data(std::string_view bytes);
    void end();
    void fail_stream(Error error);
    void release();

    // Whether `end` is queued, a failure stands, or the reader has let go: nothing more is kept.
    bool closed() const { return ended_ || error_.has_value() || released_; }
    bool released() const { return released_; }

    boost::asio::awaitable<Result<HttpResponsePart>> next();

private:
    void queue(HttpResponsePart part);

    std::string protocol_;
    Credit credit_;
    EventSignal signal_;
    std::vector<HttpHeader> block_;
    std::size_t block_bytes_ = 0; // of `block_`, counted as MAX_HEADER_BLOCK_BYTES counts
    bool head_seen_ = false;
    std::deque<HttpResponsePart> parts_;
    bool ended_ = false; // `end` queued
    std::optional<Error> error_;
    bool released_ = false;
};

} // namespace korvex
