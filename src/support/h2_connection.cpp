/*
 * An HTTP/2 client connection over plain TCP, with nghttp2 working in memory and every state
 * change made on one Asio strand. H2Connection and H2Stream post or await work on the strand of a
 * shared H2Stream::Shared, which owns the socket, the nghttp2 session and a map of per-stream
 * state. The connection resolves and dials on first need; later callers wait on ready_signal until
 * the phase settles. Received bytes go through nghttp2_session_mem_recv into callbacks that feed
 * each stream's ResponseQueue, and outgoing bytes leave through collect and flush, one write at a
 * time. Flow-control credit returns only as readers take body bytes.
 */
#include "support/h2_connection.hpp"

#include "support/cross_executor.hpp"
#include "support/event_signal.hpp"
#include "support/pending_releases.hpp"
#include "support/response_queue.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace korvex {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Formats an HTTP/2 error code in lowercase hex, as 0x1 for 1; sixteen bytes hold any 32-bit value
// with its prefix and terminator.
std::string hex_code(std::uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

// Enough of a GOAWAY's debug data to say why; a server may send kilobytes of it.
constexpr std::size_t MAX_GOAWAY_DEBUG_BYTES = 200;

// A GOAWAY as errors name it: `error 0x1 (PROTOCOL_ERROR) "SETTINGS expected"`.
std::string goaway_text(const nghttp2_goaway& goaway)
{
    // nghttp2_http2_strerror gives the code's protocol name; the debug bytes are cut to
    // MAX_GOAWAY_DEBUG_BYTES before quote_text, so a 5000-byte payload shows only its first 200
    // bytes.
    std::string text = "error " + hex_code(goaway.error_code) + " (" + nghttp2_http2_strerror(goaway.error_code) + ")";
    if (goaway.opaque_data_len > 0) {
        const std::size_t shown = std::min(goaway.opaque_data_len, MAX_GOAWAY_DEBUG_BYTES);
        text += " " + quote_text(std::string_view(reinterpret_cast<const char*>(goaway.opaque_data), shown));
    }
    return text;
}

// How the connection names the server in its errors: "ipv4:127.0.0.1:8766", "ipv6:[::1]:8766".
std::string target_name(const tcp::endpoint& endpoint)
{
    const asio::ip::address address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    // IPv6 addresses are bracketed so the port stays apart from the address's colons: ::1 on port
    // 8766 becomes ipv6:[::1]:8766.
    return address.is_v6() ? "ipv6:[" + address.to_string() + "]:" + port : "ipv4:" + address.to_string() + ":" + port;
}

// Everything one request stream holds; lives in the connection until released.
struct StreamState {
    explicit StreamState(std::shared_ptr<ResponseQueue> response) : response(std::move(response)) {}

    // Request body, copied out as nghttp2 asks for DATA.
    std::deque<std::string> body;
    // How much of body.front() has already been copied out to nghttp2; it returns to 0 when that
    // string is fully sent and popped.
    std::size_t sent_of_front = 0;
    // Set by finish(); once body drains, on_read_body marks the last DATA frame with END_STREAM.
    bool finish_requested = false;
    bool deferred = false; // nghttp2 waits for nghttp2_session_resume_data

    std::shared_ptr<ResponseQueue> response; // shared with a read in progress
    bool closed = false; // closed by nghttp2
};

} // namespace

// The public faces reach this object by posting to or awaiting on its strand; socket completions
// hold a shared_from_this reference, so it lives until they have run.
struct H2Stream::Shared : std::enable_shared_from_this<H2Stream::Shared> {
    Shared(const asio::any_io_executor& executor, std::string address, std::uint16_t port, HostLookup lookup)
        : strand(asio::make_strand(executor)), remote_text(std::move(address)), remote_port(port), lookup(std::move(lookup)),
          socket(strand), ready_signal(strand)
    {
    }

    // The session is freed only here, so no nghttp2 callback can run with a user_data that no
    // longer exists.
    ~Shared()
    {
        if (session != nullptr) {
            nghttp2_session_del(session);
        }
    }

    // The phase advances idle, resolving, resolved, connecting, ready; a failure or a release ends
    // it in failed or closed, after which fail_connection does nothing.
    enum class Phase { idle, resolving, resolved, connecting, ready, failed, closed };

    Strand strand;
    std::string remote_text;
    std::uint16_t remote_port;
    HostLookup lookup;
    std::vector<asio::ip::address> addresses; // once resolved
    std::string target; // the address connected to, as errors name it
    tcp::socket socket;
    // Wakes the coroutines waiting in resolve or connect whenever the phase they wait on changes.
    EventSignal ready_signal;

    Phase phase = Phase::idle;
    // The error later callers get once the phase is failed or closed.
    std::optional<Error> failure;
    nghttp2_session* session = nullptr;
    // Keyed by nghttp2 stream id; an entry stays after nghttp2 closes its stream, until its reader
    // releases it.
    std::map<std::int32_t, std::unique_ptr<StreamState>> streams;
    // One read at a time fills this buffer and nghttp2 takes it all at once, so a single buffer
    // serves every read.
    std::array<std::uint8_t, 16384> receive_buffer{};
    bool receiving = false;
    // Bytes taken from nghttp2 that no write has taken yet.
    std::string outgoing;
    // True while one async_write is outstanding; flush does nothing until it ends.
    bool writing = false;
    // The GOAWAYs that end a session: ours, which nghttp2 sends on an error of the server's, and the
    // server's.
    std::optional<std::string> goaway_sent;
    std::optional<std::string> goaway_received;

    // Recovers this object from nghttp2's user_data, which start_session sets to this.
    static Shared* of(void* user_data) { return static_cast<Shared*>(user_data); }

    // Null for an unknown or erased id; the callbacks use this to skip streams already released by
    // their reader.
    StreamState* stream(std::int32_t id)
    {
        const auto found = streams.find(id);
        return found == streams.end() ? nullptr : found->second.get();
    }

    // --- set-up --------------------------------------------------------------------------------

    Result<void> start_session()
    {
        nghttp2_session_callbacks* callbacks = nullptr;
        // The callbacks and the option are freed on every path once the session has been made from
        // them.
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            return fail("create HTTP/2 callbacks: out of memory");
        }
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return fail("create HTTP/2 options: out of memory");
        }
        // Credit goes back as the reader takes body bytes, not as they arrive.
        nghttp2_option_set_no_auto_window_update(option, 1);
        // `this` becomes the user_data of every callback.
        const int rv = nghttp2_session_client_new2(&session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            session = nullptr;
            return fail(std::string("create HTTP/2 session: ") + nghttp2_strerror(rv));
        }
        // Server push is refused and the header list is capped at MAX_HEADER_BLOCK_BYTES; the
        // settings leave with the client preface on the first flush.
        const std::array<nghttp2_settings_entry, 2> settings{{
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_HEADER_BLOCK_BYTES)},
        }};
        // A failed submit leaves the session set; the destructor frees it.
        if (const int sent = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()); sent != 0) {
            return fail(std::string("send HTTP/2 settings: ") + nghttp2_strerror(sent));
        }
        return {};
    }

    // --- failure and closing -------------------------------------------------------------------

    void fail_connection(Error error)
    {
        // The first error stands: later failures are dropped.
        if (phase == Phase::failed || phase == Phase::closed) {
            return;
        }
        if (phase == Phase::connecting) {
            error = Error("could not connect to " + target + ": " + error.message());
        }
        phase = Phase::failed;
        failure = error;
        // Every open stream's reader gets the same error; the streams stay in the map until they
        // are released.
        for (auto& [id, state] : streams) {
            state->response->fail_stream(error);
        }
        // Wakes the waiters in resolve and connect, which then see the failed phase and return the
        // stored failure.
        ready_signal.notify();
        // A write under way (our GOAWAY, typically) finishes first; its end closes the socket.
        if (!writing) {
            close_socket();
        }
    }

    // nghttp2 wants neither to read nor to write: it has ended the session on an error it found
    // (and sent its GOAWAY), or the server's GOAWAY left nothing open.
    bool session_ended() const { return nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0; }

    // Our own GOAWAY's reason comes first, since nghttp2 sends it when the server broke the
    // protocol; the server's comes next.
    Error session_end() const
    {
        if (goaway_sent) {
            return Error("HTTP/2 session ended on the server's protocol error: " + *goaway_sent);
        }
        if (goaway_received) {
            return Error("HTTP/2 session ended by the server's GOAWAY: " + *goaway_received);
        }
        return Error("HTTP/2 session ended");
    }

    // Errors are ignored: the socket may be closed already or may never have connected.
    void close_socket()
    {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // GOAWAY, then the socket closes once what is queued has gone out.
    void release()
    {
        // A ready session ends with a NO_ERROR GOAWAY; in any other phase the connection fails
        // through fail_connection and is then marked closed.
        if (phase == Phase::ready) {
            // Frames already queued (a released stream's RST_STREAM) go out before the GOAWAY:
            // nghttp2 sends nothing after it.
            if (!collect()) {
                // collect has already failed the connection.
                return;
            }
            (void)nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
            for (auto& [id, state] : streams) {
                state->response->fail_stream(Error("HTTP/2 connection released"));
            }
            failure = Error("HTTP/2 connection released");
            // Marked closed before the flush, so flush shuts the socket once the GOAWAY has been
            // written.
            phase = Phase::closed;
            ready_signal.notify();
            flush();
            return;
        }
        fail_connection(Error("HTTP/2 connection released"));
        // The stored failure stays as the error; closed tells a resolve or connect still under way
        // that the connection was released.
        phase = Phase::closed;
    }

    // --- I/O -----------------------------------------------------------------------------------

    // Takes what nghttp2 has to send into `outgoing`; false when the connection failed.
    bool collect()
    {
        // nghttp2_session_mem_send hands out one chunk at a time, valid only until its next call,
        // so each is appended before the loop asks again; 0 means nothing is left.
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t size = nghttp2_session_mem_send(session, &data);
            if (size < 0) {
                fail_connection(Error(std::string("HTTP/2 write failed: ") + nghttp2_strerror(static_cast<int>(size))));
                return false;
            }
            if (size == 0) {
                return true;
            }
            outgoing.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        }
    }

    // Writes what nghttp2 has to send, one write at a time. Every end of the session shows here,
    // whatever led to it (a receive, a write's end, a request): the connection fails at once, and
    // the socket closes once the GOAWAY has gone out.
    void flush()
    {
        // Only one async_write runs at a time; its completion calls flush again to send what piled
        // up meanwhile.
        if (session == nullptr || writing) {
            return;
        }
        // In the failed phase nothing more is sent.
        if (phase == Phase::failed) {
            close_socket(); // the write that was under way at the failure has ended
            return;
        }
        if (!collect()) {
            return;
        }
        // Computed before the write starts, so a session that has ended fails the connection even
        // while its GOAWAY is still going out.
        const bool ended = (phase == Phase::connecting || phase == Phase::ready) && session_ended();
        if (outgoing.empty()) {
            if (ended) {
                fail_connection(session_end());
            } else if (phase == Phase::closed) {
                close_socket();
            }
            return;
        }
        writing = true;
        // The buffer is shared with the handler so it lives until the write completes; outgoing is
        // cleared because a moved-from string has unspecified contents.
        auto buffer = std::make_shared<std::string>(std::move(outgoing));
        outgoing.clear();
        // The write is counted as a pending release: a RST_STREAM or GOAWAY queued by a release goes
        // out on it, and the end of the process waits for that.
        asio::async_write(socket, asio::buffer(*buffer),
                          asio::bind_executor(strand, [self = shared_from_this(), buffer,
                                                       ticket = ReleaseTicket()](boost::system::error_code ec, std::size_t) {
                              // Cleared first, so the flush or close below can go ahead.
                              self->writing = false;
                              if (ec) {
                                  // After a failure or a release the socket only needs closing; an
                                  // error then is no news.
                                  if (self->phase == Phase::closed || self->phase == Phase::failed) {
                                      self->close_socket();
                                  } else {
                                      self->fail_connection(Error("send to " + self->target + ": " + os_error_text(ec.value())));
                                  }
                                  return;
                              }
                              // Sends whatever was queued during the write; in the failed phase
                              // this closes the socket instead.
                              self->flush();
                          }));
        if (ended) {
            // Failing after the write starts lets readers learn of the end at once, without
            // waiting for the GOAWAY to be written.
            fail_connection(session_end());
        }
    }

    void receive()
    {
        // One read at a time, and none once the connection has ended.
        if (receiving || phase == Phase::failed || phase == Phase::closed) {
            return;
        }
        receiving = true;
        socket.async_read_some(
            asio::buffer(receive_buffer),
            asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                self->receiving = false;
                self->on_receive(ec, size);
            }));
    }

    void on_receive(boost::system::error_code ec, std::size_t size)
    {
        if (phase == Phase::failed || phase == Phase::closed) {
            return;
        }
        if (ec) {
            // End of file from the server gets a plain message; other errors name the target and
            // the OS reason.
            fail_connection(Error(ec == asio::error::eof ? std::string("the server closed the connection")
                                                         : "receive from " + target + ": " + os_error_text(ec.value())));
            return;
        }
        // The callbacks run inside this call and fill the response queues; a negative result is
        // nghttp2's error code.
        const ssize_t consumed = nghttp2_session_mem_recv(session, receive_buffer.data(), size);
        if (consumed < 0) {
            // nghttp2 has queued its GOAWAY; it goes out before the socket closes.
            flush();
            fail_connection(Error(std::string("HTTP/2 connection failed: ") + nghttp2_strerror(static_cast<int>(consumed))));
            return;
        }
        flush(); // fails the connection if what came ended the session
        // Re-arms the read; receive returns at once if the flush above failed the connection.
        receive();
    }

    // --- requests ------------------------------------------------------------------------------

    asio::awaitable<Result<void>> resolve()
    {
        // The first caller performs the look-up; callers that arrive meanwhile wait on
        // ready_signal below.
        if (phase == Phase::idle) {
            phase = Phase::resolving;
            // Before resolving, target is the host and port as given, as example.org:443, so
            // look-up errors can name it.
            target = remote_text + ":" + std::to_string(remote_port);
            Result<std::vector<asio::ip::address>> found = co_await resolve_host(remote_text, lookup);
            // The coroutine was suspended during the look-up, so a release may have moved the
            // phase meanwhile.
            if (phase != Phase::resolving) {
                // Released meanwhile: its failure stands.
            } else if (!found) {
                fail_connection(found.error());
            } else {
                addresses = std::move(*found);
                phase = Phase::resolved;
                ready_signal.notify();
            }
        }
        // A false wake is this waiter's cancellation: it returns an error and leaves the phase as
        // it is.
        while (phase == Phase::resolving) {
            const bool awake = co_await ready_signal.wait();
            if (!awake) {
                co_return fail("HTTP/2 host look-up cancelled");
            }
        }
        if (phase == Phase::failed || phase == Phase::closed) {
            co_return std::unexpected(failure.value_or(Error("HTTP/2 connection closed")));
        }
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> connect()
    {
        Result<void> resolved = co_await resolve();
        if (!resolved) {
            co_return resolved;
        }
        // Only the caller that finds the phase resolved dials; any others wait below.
        if (phase == Phase::resolved) {
            phase = Phase::connecting;
            std::vector<tcp::endpoint> endpoints;
            // async_connect tries these addresses in order, all on the same port, until one
            // accepts.
            for (const auto& address : addresses) {
                endpoints.emplace_back(address, remote_port);
            }
            // Errors name the first address until the connect reports which one answered.
            target = target_name(endpoints.front());
            boost::system::error_code ec;
            const tcp::endpoint reached =
                co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
            if (phase != Phase::connecting) {
                // Released meanwhile: its failure stands.
            } else if (ec) {
                // A refusal says all there is to say; anything else gives its reason.
                phase = Phase::failed;
                failure = ec == asio::error::connection_refused
                              ? Error("could not connect to " + target)
                              : Error("could not connect to " + target + ": " + os_error_text(ec.value()));
                close_socket();
                ready_signal.notify();
            } else {
                target = target_name(reached);
                // Nagle's delay is turned off so small HTTP/2 frames leave at once; a failure to
                // set it is ignored.
                socket.set_option(tcp::no_delay(true), ec);
                // The phase stays connecting until on_frame_recv sees the server's first SETTINGS.
                if (auto started = start_session(); !started) {
                    fail_connection(started.error());
                } else {
                    receive();
                    // The first flush sends the client preface and our SETTINGS.
                    flush();
                }
            }
        }
        // Waits for the server's SETTINGS, which make the phase ready, or for a failure.
        while (phase == Phase::connecting) {
            const bool awake = co_await ready_signal.wait();
            if (!awake) {
                // A cancelled waiter fails the whole connection, not just itself, and that wakes
                // and fails the other waiters too.
                fail_connection(Error("connection attempt cancelled"));
                co_return fail("HTTP/2 connection attempt cancelled");
            }
        }
        if (phase != Phase::ready) {
            co_return std::unexpected(failure.value_or(Error("HTTP/2 connection closed")));
        }
        co_return Result<void>{};
    }

    asio::awaitable<Result<std::int32_t>> open(std::vector<HttpHeader> headers)
    {
        Result<void> connected = co_await connect();
        if (!connected) {
            co_return std::unexpected(std::move(connected.error()));
        }
        // Each nghttp2_nv points into headers, which stays alive until nghttp2_submit_request has
        // copied the fields.
        std::vector<nghttp2_nv> fields;
        fields.reserve(headers.size());
        for (const auto& header : headers) {
            nghttp2_nv field{};
            field.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.name.data()));
            field.namelen = header.name.size();
            field.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.value.data()));
            field.valuelen = header.value.size();
            field.flags = NGHTTP2_NV_FLAG_NONE;
            fields.push_back(field);
        }
        // Every request gets a body provider, so the request stays open until finish; on_read_body
        // defers while nothing is queued.
        nghttp2_data_provider body{};
        body.read_callback = on_read_body;
        const std::int32_t id = nghttp2_submit_request(session, nullptr, fields.data(), fields.size(), &body, nullptr);
        if (id < 0) {
            co_return fail(std::string("submit an HTTP/2 request: ") + nghttp2_strerror(id));
        }
        // The queue's consume callback returns flow-control credit as the reader takes bytes; it
        // captures this object's raw pointer.
        streams.emplace(id, std::make_unique<StreamState>(std::make_shared<ResponseQueue>(
                                strand, "HTTP/2", [this, id](std::size_t bytes) { consume(id, bytes); })));
        // Sends the HEADERS now.
        flush();
        co_return id;
    }

    void queue_body(std::int32_t id, std::string bytes, bool finish)
    {
        StreamState* state = stream(id);
        // Bytes for an unknown or closed stream, or on a connection that is not ready, are dropped
        // without an error.
        if (state == nullptr || state->closed || phase != Phase::ready) {
            return;
        }
        // An empty chunk is not queued, so finish() can pass empty bytes just to set
        // finish_requested.
        if (!bytes.empty()) {
            state->body.push_back(std::move(bytes));
        }
        state->finish_requested = state->finish_requested || finish;
        // on_read_body deferred the stream when it ran dry; unless it is resumed, nghttp2 never
        // asks for the new bytes.
        if (state->deferred) {
            state->deferred = false;
            (void)nghttp2_session_resume_data(session, id);
        }
        flush();
    }

    void release_stream(std::int32_t id)
    {
        StreamState* state = stream(id);
        if (state == nullptr) {
            return;
        }
        state->response->release(); // unread body bytes go back
        // A stream that is already closed, or any stream on a connection that is no longer ready,
        // goes at once: nothing needs sending to the server.
        if (state->closed || phase != Phase::ready) {
            streams.erase(id);
            flush();
            return;
        }
        (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        // The entry stays until on_stream_close sees the reset and erases it, because the response
        // now reports released.
        flush();
    }

    asio::awaitable<Result<HttpResponsePart>> next_part(std::int32_t id)
    {
        StreamState* state = stream(id);
        if (state == nullptr) {
            // An erased stream reports the connection's failure, if there is one.
            co_return std::unexpected(failure.value_or(Error("HTTP/2 stream closed")));
        }
        // The copy keeps the queue alive while this coroutine waits, even if the stream's entry is
        // erased meanwhile.
        const std::shared_ptr<ResponseQueue> response = state->response;
        Result<HttpResponsePart> part = co_await response->next();
        if (part && part->kind == HttpResponsePart::Kind::data) {
            flush(); // the credit the read gave back
        }
        co_return part;
    }

    // Body bytes go back to the stream's and the connection's windows; never writes.
    void consume(std::int32_t id, std::size_t bytes)
    {
        // Outside the ready phase the session no longer exchanges frames, so consumed bytes are
        // not credited.
        if (phase == Phase::ready) {
            (void)nghttp2_session_consume(session, id, bytes);
        }
    }

    // --- nghttp2 callbacks ---------------------------------------------------------------------

    static ssize_t on_read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source*, void* user_data)
    {
        // A stream already erased ends its body at once.
        StreamState* state = of(user_data)->stream(id);
        if (state == nullptr) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        // Copies across chunk boundaries: with length 10 and queued chunks of 4 and 8 bytes, the
        // first chunk gives 4 and the second 6, leaving sent_of_front at 6.
        std::size_t filled = 0;
        while (filled < length && !state->body.empty()) {
            const std::string& front = state->body.front();
            const std::size_t taken = std::min(length - filled, front.size() - state->sent_of_front);
            std::memcpy(buffer + filled, front.data() + state->sent_of_front, taken);
            filled += taken;
            state->sent_of_front += taken;
            if (state->sent_of_front == front.size()) {
                state->body.pop_front();
                state->sent_of_front = 0;
            }
        }
        // END_STREAM goes only once every queued byte is out and finish was requested; this last
        // call may carry data too.
        if (state->body.empty() && state->finish_requested) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(filled);
        }
        // Nothing to send yet: nghttp2 waits until queue_body resumes the stream.
        if (filled == 0) {
            state->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(filled);
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        auto* self = of(user_data);
        // Recorded before the switch; session_end reports it once nghttp2 wants no more I/O.
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            self->goaway_received = goaway_text(frame->goaway);
        }
        switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            // The server's first SETTINGS that is not an ACK completes the handshake and makes the
            // connection ready.
            if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && self->phase == Phase::connecting) {
                self->phase = Phase::ready;
                self->ready_signal.notify();
            }
            break;
        case NGHTTP2_HEADERS:
            // Headers and trailers both arrive as HEADERS; end_block closes the block begun in
            // on_begin_headers, and END_STREAM on it ends the response.
            if (StreamState* state = self->stream(frame->hd.stream_id)) {
                state->response->end_block();
                if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    state->response->end();
                }
            }
            break;
        case NGHTTP2_DATA:
            // DATA with END_STREAM ends the response body.
            if (StreamState* state = self->stream(frame->hd.stream_id);
                state != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                state->response->end();
            }
            break;
        default: break;
        }
        return 0;
    }

    // nghttp2 ends a session on an error of the server's with a GOAWAY that says why.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            of(user_data)->goaway_sent = goaway_text(frame->goaway);
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t length, void* user_data)
    {
        StreamState* state = of(user_data)->stream(id);
        if (state == nullptr) {
            (void)nghttp2_session_consume(session, id, length); // nobody reads these: credit them at once
            return 0;
        }
        // Credit for these bytes comes back later through the queue's consume callback, since
        // automatic window updates are off.
        state->response->data(std::string_view(reinterpret_cast<const char*>(data), length));
        return 0;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        // Opens a new header block on the stream's queue; unknown streams are skipped.
        if (StreamState* state = of(user_data)->stream(frame->hd.stream_id)) {
            state->response->begin_block();
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data)
    {
        StreamState* state = of(user_data)->stream(frame->hd.stream_id);
        if (state == nullptr) {
            return 0;
        }
        const bool kept = state->response->add_field(std::string_view(reinterpret_cast<const char*>(name), name_length),
                                                     std::string_view(reinterpret_cast<const char*>(value), value_length));
        // Past the cap the stream has failed; nghttp2 resets it and skips the rest of the block.
        return kept ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user_data)
    {
        auto* self = of(user_data);
        if (StreamState* state = self->stream(id)) {
            // closed makes queue_body and release_stream skip the stream; every close, whatever
            // its code, goes to fail_stream, as "error 0x8 (CANCEL)" for code 8.
            state->closed = true;
            state->response->fail_stream(
                Error("HTTP/2 stream closed by the server: error " + hex_code(code) + " (" + nghttp2_http2_strerror(code) + ")"));
            // Kept for its reader until released; a released stream goes now.
            if (state->response->released()) {
                // state is not used after the erase.
                self->streams.erase(id);
            }
        }
        return 0;
    }
};

// --- public faces ----------------------------------------------------------------------------

H2Connection::H2Connection(asio::any_io_executor executor, std::string address, std::uint16_t port, HostLookup lookup)
    : shared_(std::make_shared<H2Stream::Shared>(executor, std::move(address), port, std::move(lookup)))
{
}

H2Connection::~H2Connection()
{
    // The release runs later on the strand; the lambda's copy of shared keeps the state alive past
    // this object, and the ticket counts it as a pending release.
    asio::post(shared_->strand, [shared = shared_, ticket = ReleaseTicket()] { shared->release(); });
}

asio::awaitable<Result<void>> H2Connection::resolve()
{
    auto shared = shared_;
    // The work runs on the connection's strand; shared keeps the state alive until it returns.
    Result<void> resolved = co_await await_on(shared->strand, shared->resolve());
    co_return resolved;
}

asio::awaitable<Result<void>> H2Connection::connect()
{
    auto shared = shared_;
    Result<void> connected = co_await await_on(shared->strand, shared->connect());
    co_return connected;
}

asio::awaitable<Result<std::unique_ptr<HttpStream>>> H2Connection::open_request(std::vector<HttpHeader> headers)
{
    // The operation runs on the connection's strand; `shared` keeps the connection alive meanwhile.
    auto shared = shared_;
    Result<std::int32_t> opened = co_await await_on(shared->strand, shared->open(std::move(headers)));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    // The stream holds the shared state too, so that state outlives the H2Connection while any
    // stream remains.
    co_return std::unique_ptr<HttpStream>(new H2Stream(shared, *opened));
}

H2Stream::~H2Stream()
{
    // Posted so the release runs on the strand; the ticket makes the end of the process wait for
    // it.
    asio::post(shared_->strand, [shared = shared_, id = id_, ticket = ReleaseTicket()] { shared->release_stream(id); });
}

void H2Stream::send(std::string bytes)
{
    // Posted without waiting, so send never suspends; the bytes join the stream's body on the
    // strand in the order they were posted.
    asio::post(shared_->strand, [shared = shared_, id = id_, bytes = std::move(bytes)]() mutable {
        shared->queue_body(id, std::move(bytes), false);
    });
}

void H2Stream::finish()
{
    // Queues no bytes, only the request to end the stream.
    asio::post(shared_->strand, [shared = shared_, id = id_] { shared->queue_body(id, {}, true); });
}

asio::awaitable<Result<HttpResponsePart>> H2Stream::next()
{
    auto shared = shared_;
    Result<HttpResponsePart> part = co_await await_on(shared->strand, shared->next_part(id_));
    co_return part;
}

} // namespace korvex
