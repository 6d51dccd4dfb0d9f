// An HTTP/3 gRPC peer of our own on ngtcp2 + nghttp3 + GnuTLS, for what quic-go cannot send:
// trailers, trailers-only answers and HTTP error statuses. One connection at a time, on
// 127.0.0.1 at a port the system picks; a plain poll loop.
//
// Usage: h3_trailers_server FOLDER
// FOLDER holds cert.pem, key.pem and `mode`, one of:
//   trailers        head, then the messages of `responses` after the first request message, then
//                   trailers with grpc-status 0
//   interim         an interim head (103, with a link field) before what "trailers" sends
//   trailers-error  head, then trailers with grpc-status 13 and grpc-message "peer failed"
//   trailers-only   one HEADERS frame with grpc-status 7 and grpc-message "denied", and FIN
//   status-503      ":status 503" and FIN
//   not-grpc        ":status 200", content-type text/plain, body "hello", FIN
//   reset           no answer: the response side is reset (RESET_STREAM alone, no STOP_SENDING)
//   two-uni-streams allows the client only two unidirectional streams, one too few for HTTP/3
//   huge-head       a response head of 200,000 small fields (about 600 KB on the wire)
//   huge-trailers   head and the messages of `responses`, then trailers of grpc-status 0 and
//                   200,000 small fields
//   huge-head-then-body
//                   the first request: a head a little past 64 KiB as a client counts it (700
//                   fields, each one byte on the wire) and at once the messages of `responses`
//                   (no trailers), arriving in one go: the datagram that begins the answer goes
//                   out after the others of its flight, as when it was lost and sent again;
//                   later requests are answered as in "trailers"
//   goaway          GOAWAY naming the first request as not processed, sent as it arrives; the
//                   request is then neither answered nor reset
// `responses` holds one hexadecimal payload a line ("-" for an empty message).
// It writes FOLDER/port once listening and appends to FOLDER/record.log: "header NAME: VALUE",
// "message HEX", "end fin", "end reset".

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Root folder for every input (mode, responses, cert.pem, key.pem) and output (port, record.log).
// It is set once in main before any connection exists.
fs::path folder;
// Compared by exact string equality everywhere. main strips trailing newlines and spaces, so
// "trailers\n" matches "trailers". Any value not named in respond falls into its last branch: a
// 200 gRPC head is sent, and then read_data keeps returning would-block.
std::string mode;
// Decoded payloads, one per non-blank line of `responses`. A "-" line becomes an empty string,
// which grpc_frame turns into a bare 5-byte prefix.
std::vector<std::string> responses;
// Shared by every connection and set up in main: credentials from cert.pem and key.pem, and a
// priority limited to TLS 1.3.
gnutls_certificate_credentials_t credentials;
gnutls_priority_t priority;

// Steady-clock nanoseconds, the unit ngtcp2 timestamps and NGTCP2_SECONDS use. Reading, writing
// and expiry all share this one clock.
ngtcp2_tstamp now()
{
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Two lowercase digits per byte, high nibble first, so byte 0xA5 gives "a5" and an empty view
// gives an empty string. The cast to unsigned char keeps bytes above 0x7F from shifting in sign
// bits.
std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return text;
}

// Reads two characters at a time. A trailing odd character is dropped: "0a1" gives the single byte
// 0x0a.
std::string unhex(std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// Opens, appends and closes on every call, so each line reaches the file at once, in the order the
// callbacks fire.
void record(const std::string& line)
{
    std::ofstream(folder / "record.log", std::ios::app) << line << '\n';
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the gRPC length prefix: a zero flag byte (not compressed), then the payload size as 4
// big-endian bytes. For a 300-byte payload the loop shifts by 24, 16, 8 and 0 and writes 00 00 00
// 01 2c before the payload.
std::string grpc_frame(std::string_view payload)
{
    std::string framed(5, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        framed[1 + i] = static_cast<char>(size >> (24 - 8 * i));
    }
    return framed + std::string(payload);
}

// Points at the strings' own bytes and copies nothing. Callers pass static strings so the pointers
// remain valid after the call returns.
nghttp3_nv field(const std::string& name, const std::string& value)
{
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP3_NV_FLAG_NONE};
}

// Per-stream state, created on first use through the requests map's operator[] and never erased.
struct Request {
    std::string received; // request body bytes not yet parsed into messages
    bool answer_after_message = false; // `responses` and trailers follow the first request message
    bool answered = false;
    std::deque<std::string> body; // response body buffers, kept until the stream closes
    // Number of body buffers already handed to nghttp3 by read_data. Buffers are never popped, and
    // deque push_back keeps existing elements in place, so pointers handed out earlier stay valid
    // as more buffers are added.
    std::size_t handed = 0;
    // Set once no further buffers will be queued. read_data then adds EOF after the last buffer is
    // handed out.
    bool body_done = false;
};

// One QUIC connection together with its HTTP/3 and TLS objects. `this` is the user pointer given
// to both ngtcp2 and nghttp3, so each static callback recovers it through of().
struct Connection {
    int fd = -1;
    sockaddr_in local{};
    sockaddr_in peer{};
    ngtcp2_conn* conn = nullptr;
    nghttp3_conn* h3 = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::map<std::int64_t, Request> requests;
    // Set when a library call fails or a packet cannot be read; main then destroys the connection.
    bool dead = false;
    // Ensures the shutdown notice and GOAWAY are submitted only once, on the first request stream.
    bool going_away = false;
    bool refused_one = false; // "huge-head-then-body" has answered its first request
    std::int64_t held_stream = -1; // its next datagram goes out after the others of its write

    // Each pointer is checked because accept can fail partway through, for example after
    // gnutls_init but before ngtcp2_conn_server_new, leaving the later handles null.
    ~Connection()
    {
        if (h3 != nullptr) {
            nghttp3_conn_del(h3);
        }
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (tls != nullptr) {
            gnutls_deinit(tls);
        }
    }

    // The path points into this object's own address fields, so it is valid only while the
    // Connection lives.
    ngtcp2_path path()
    {
        ngtcp2_path p{};
        p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
        p.local.addrlen = sizeof local;
        p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&peer);
        p.remote.addrlen = sizeof peer;
        return p;
    }

    static Connection* of(void* p) { return static_cast<Connection*>(p); }

    // --- ngtcp2 ---

    static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*)
    {
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }
    // Fills a connection ID of the requested length, plus its stateless reset token, with random
    // bytes from GnuTLS.
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*)
    {
        cid->datalen = len;
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    // Hands raw stream bytes to nghttp3. The count it returns covers only framing bytes it
    // consumed itself, such as headers and frame headers. Payload passed to h3_recv_data is
    // credited there instead, and bytes it holds back are credited later through
    // h3_deferred_consume.
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                                std::size_t len, void* user, void*)
    {
        auto* c = of(user);
        // Streams with (id & 3) == 0, such as 0, 4 and 8, are client-initiated bidirectional
        // streams, which carry requests.
        if (mode == "goaway" && (id & 0x3) == 0 && !c->going_away) {
            // Before the library has seen the request: its GOAWAY then names it as not processed.
            c->going_away = true;
            if (nghttp3_conn_submit_shutdown_notice(c->h3) != 0 || nghttp3_conn_shutdown(c->h3) != 0) {
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
        const auto consumed = nghttp3_conn_read_stream(c->h3, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
        if (consumed < 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // Returns flow-control credit for the consumed bytes, at both stream and connection level,
        // so the client can keep sending.
        ngtcp2_conn_extend_max_stream_offset(c->conn, id, static_cast<std::uint64_t>(consumed));
        ngtcp2_conn_extend_max_offset(c->conn, static_cast<std::uint64_t>(consumed));
        return 0;
    }
    // Reports acknowledged bytes to nghttp3 so it can release what it sent on that stream.
    static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*)
    {
        return nghttp3_conn_add_ack_offset(of(user)->h3, id, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A close without an application error code is passed to nghttp3 as H3_NO_ERROR. h3 may still
    // be null if the stream closes before setup_h3 ran.
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*)
    {
        auto* c = of(user);
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
            code = NGHTTP3_H3_NO_ERROR;
        }
        if (c->h3 != nullptr) {
            nghttp3_conn_close_stream(c->h3, id, code);
        }
        return 0;
    }
    // "end reset" is logged only for streams that have an entry in requests, i.e. ones whose head
    // completed or whose body arrived. A reset of any other stream is not recorded, but nghttp3 is
    // told to stop reading in every case.
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*)
    {
        auto* c = of(user);
        if (c->requests.count(id) != 0) {
            record("end reset");
        }
        return nghttp3_conn_shutdown_stream_read(c->h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Wakes a stream that write() marked blocked after NGTCP2_ERR_STREAM_DATA_BLOCKED.
    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*)
    {
        return nghttp3_conn_unblock_stream(of(user)->h3, id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // HTTP/3 is built only once the application-level transmit key exists, because setup_h3 opens
    // the control and QPACK streams at that point. Earlier levels are ignored.
    static int recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user)
    {
        if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) {
            return 0;
        }
        return of(user)->setup_h3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }

    // --- nghttp3 ---

    static int h3_recv_header(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, std::uint8_t,
                              void*, void*)
    {
        const auto n = nghttp3_rcbuf_get_buf(name);
        const auto v = nghttp3_rcbuf_get_buf(value);
        record("header " + std::string(reinterpret_cast<const char*>(n.base), n.len) + ": " +
               std::string(reinterpret_cast<const char*>(v.base), v.len));
        return 0;
    }
    // Runs at the end of each request head, so every request gets exactly one call to respond.
    static int h3_end_headers(nghttp3_conn*, std::int64_t id, int, void* user, void*)
    {
        of(user)->respond(id);
        return 0;
    }
    // Credits flow control at once, because the bytes are copied into `received`. The loop then
    // cuts out complete gRPC messages; a partial one waits for more data. For example, 7 bytes of
    // a message announcing size 5 need 10, so the loop stops. Only the first complete message
    // triggers the deferred answer, and resume_stream is needed because read_data had returned
    // would-block for that stream.
    static int h3_recv_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* user, void*)
    {
        auto* c = of(user);
        ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
        ngtcp2_conn_extend_max_offset(c->conn, len);
        auto& request = c->requests[id];
        request.received.append(reinterpret_cast<const char*>(data), len);
        while (request.received.size() >= 5) {
            const std::uint32_t size =
                (static_cast<std::uint8_t>(request.received[1]) << 24) | (static_cast<std::uint8_t>(request.received[2]) << 16) |
                (static_cast<std::uint8_t>(request.received[3]) << 8) | static_cast<std::uint8_t>(request.received[4]);
            if (request.received.size() < 5 + size) {
                break;
            }
            record("message " + hex(request.received.substr(5, size)));
            request.received.erase(0, 5 + size);
            if (!request.answered && request.answer_after_message) {
                request.answered = true;
                for (const auto& response : responses) {
                    request.body.push_back(grpc_frame(response));
                }
                request.body_done = true;
                nghttp3_conn_resume_stream(c->h3, id);
            }
        }
        return 0;
    }
    // Bytes nghttp3 held back and has now consumed are credited here.
    static int h3_deferred_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*)
    {
        auto* c = of(user);
        ngtcp2_conn_extend_max_stream_offset(c->conn, id, consumed);
        ngtcp2_conn_extend_max_offset(c->conn, consumed);
        return 0;
    }
    // Called when the client's request stream ends with FIN.
    static int h3_end_stream(nghttp3_conn*, std::int64_t, void*, void*)
    {
        record("end fin");
        return 0;
    }
    // In "goaway" mode the library's request to stop reading is ignored, so the stream is neither
    // answered nor reset.
    static int h3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*)
    {
        if (mode == "goaway") {
            return 0; // the GOAWAY alone tells the client
        }
        return ngtcp2_conn_shutdown_stream_read(of(user)->conn, id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    static int h3_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*)
    {
        if (mode == "goaway") {
            return 0;
        }
        return ngtcp2_conn_shutdown_stream_write(of(user)->conn, id, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    // Hands out not-yet-handed buffers, up to `count` vectors per call. EOF is set only once every
    // buffer has been handed out and body_done is set. Any trailers submitted alongside carry
    // NO_END_STREAM, so the stream ends after the trailers rather than after the data. With
    // nothing to hand out and more expected, it returns would-block, which defers the stream until
    // resume_stream is called.
    static nghttp3_ssize read_data(nghttp3_conn* h3, std::int64_t id, nghttp3_vec* vec, std::size_t count, std::uint32_t* flags,
                                   void* user, void*)
    {
        auto& request = of(user)->requests[id];
        std::size_t filled = 0;
        while (filled < count && request.handed < request.body.size()) {
            auto& buffer = request.body[request.handed++];
            vec[filled].base = reinterpret_cast<std::uint8_t*>(buffer.data());
            vec[filled].len = buffer.size();
            ++filled;
        }
        if (request.handed == request.body.size() && request.body_done) {
            *flags |= NGHTTP3_DATA_FLAG_EOF;
            // For "huge-trailers", answer_after_message stays false, so only this trailer block is
            // submitted and not the one below.
            if (mode == "huge-trailers") {
                static const std::string status = "grpc-status", ok = "0";
                std::vector<nghttp3_nv> trailers{field(status, ok)};
                append_many_fields(trailers);
                *flags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
                nghttp3_conn_submit_trailers(h3, id, trailers.data(), trailers.size());
            }
            // "trailers-error" reaches this point on the first call: its body is empty and
            // body_done is already set, so the trailers with grpc-status 13 follow the head
            // directly.
            if (request.answer_after_message || mode == "trailers-error") {
                static const std::string status = "grpc-status", message = "grpc-message";
                static const std::string ok = "0", failed = "13", text = "peer failed";
                std::vector<nghttp3_nv> trailers{field(status, mode == "trailers-error" ? failed : ok)};
                if (mode == "trailers-error") {
                    trailers.push_back(field(message, text));
                }
                *flags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
                nghttp3_conn_submit_trailers(h3, id, trailers.data(), trailers.size());
            }
            return static_cast<nghttp3_ssize>(filled);
        }
        if (filled == 0) {
            return NGHTTP3_ERR_WOULDBLOCK;
        }
        return static_cast<nghttp3_ssize>(filled);
    }

    // 200,000 fields "x: " (a one-byte name, an empty value), each a few bytes on the wire.
    static void append_many_fields(std::vector<nghttp3_nv>& fields)
    {
        static const std::string name = "x", value;
        fields.reserve(fields.size() + 200'000);
        for (int i = 0; i < 200'000; ++i) {
            fields.push_back(field(name, value));
        }
    }

    // 700 fields of an entry of QPACK's static table (strict-transport-security, index 58): about
    // 70 KB as a header list counts, one byte each on the wire.
    static void append_indexed_fields(std::vector<nghttp3_nv>& fields)
    {
        static const std::string name = "strict-transport-security", value = "max-age=31536000; includesubdomains; preload";
        for (int i = 0; i < 700; ++i) {
            fields.push_back(field(name, value));
        }
    }

    // Chooses the answer from the mode. Passing no data reader ends the stream with the HEADERS
    // frame; this is how "trailers-only" and "status-503" finish. With a reader, the body and
    // ending come from read_data.
    void respond(std::int64_t id)
    {
        auto& request = requests[id];
        static const std::string status = ":status", type = "content-type", grpc_status = "grpc-status",
                                 grpc_message = "grpc-message";
        static const std::string s200 = "200", s503 = "503", grpc = "application/grpc", text = "text/plain", seven = "7",
                                 denied = "denied";
        const nghttp3_data_reader reader{read_data};
        if (mode == "reset") {
            // Only the send side is shut, with H3_REQUEST_REJECTED. The read side stays open, so
            // no STOP_SENDING is sent.
            ngtcp2_conn_shutdown_stream_write(conn, id, NGHTTP3_H3_REQUEST_REJECTED);
        } else if (mode == "goaway") {
            // no answer at all
        } else if (mode == "huge-head") {
            std::vector<nghttp3_nv> head{field(status, s200), field(type, grpc)};
            append_many_fields(head);
            nghttp3_conn_submit_response(h3, id, head.data(), head.size(), &reader);
        } else if (mode == "huge-head-then-body" && !refused_one) {
            refused_one = true;
            held_stream = id;
            for (const auto& response : responses) {
                request.body.push_back(grpc_frame(response));
            }
            request.body_done = true;
            std::vector<nghttp3_nv> head{field(status, s200), field(type, grpc)};
            append_indexed_fields(head);
            nghttp3_conn_submit_response(h3, id, head.data(), head.size(), &reader);
        } else if (mode == "trailers-only") {
            const std::array<nghttp3_nv, 4> head{field(status, s200), field(type, grpc), field(grpc_status, seven),
                                                 field(grpc_message, denied)};
            nghttp3_conn_submit_response(h3, id, head.data(), head.size(), nullptr);
        } else if (mode == "status-503") {
            const std::array<nghttp3_nv, 1> head{field(status, s503)};
            nghttp3_conn_submit_response(h3, id, head.data(), head.size(), nullptr);
        } else if (mode == "not-grpc") {
            request.body.push_back("hello");
            request.body_done = true;
            const std::array<nghttp3_nv, 2> head{field(status, s200), field(type, text)};
            nghttp3_conn_submit_response(h3, id, head.data(), head.size(), &reader);
        } else {
            // The 103 interim head is submitted before the final 200 head, so it goes out first.
            if (mode == "interim") {
                static const std::string link = "link", preload = "</style.css>; rel=preload", s103 = "103";
                const std::array<nghttp3_nv, 2> interim{field(status, s103), field(link, preload)};
                nghttp3_conn_submit_info(h3, id, interim.data(), interim.size());
            }
            if (mode == "huge-trailers") {
                for (const auto& response : responses) {
                    request.body.push_back(grpc_frame(response));
                }
            }
            // In "huge-head-then-body" this applies only to later requests, since the first one
            // took the branch above.
            request.answer_after_message = mode == "trailers" || mode == "interim" || mode == "huge-head-then-body";
            // These modes do not wait for a request message: read_data may end the body
            // immediately.
            if (mode == "trailers-error" || mode == "huge-trailers") {
                request.body_done = true;
            }
            const std::array<nghttp3_nv, 2> head{field(status, s200), field(type, grpc)};
            nghttp3_conn_submit_response(h3, id, head.data(), head.size(), &reader);
        }
    }

    // Both QPACK dynamic table capacities are 0, so only static-table references and literals are
    // used, and the encoder stream carries no table updates. The server opens its own control,
    // encoder and decoder unidirectional streams. A client allowed only two unidirectional streams
    // ("two-uni-streams") cannot open all three of its own.
    bool setup_h3()
    {
        nghttp3_callbacks callbacks{};
        callbacks.recv_header = h3_recv_header;
        callbacks.end_headers = h3_end_headers;
        callbacks.recv_data = h3_recv_data;
        callbacks.deferred_consume = h3_deferred_consume;
        callbacks.end_stream = h3_end_stream;
        callbacks.stop_sending = h3_stop_sending;
        callbacks.reset_stream = h3_reset_stream;
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        settings.qpack_max_dtable_capacity = 0;
        settings.qpack_encoder_max_dtable_capacity = 0;
        if (nghttp3_conn_server_new(&h3, &callbacks, &settings, nullptr, this) != 0) {
            return false;
        }
        // Matches initial_max_streams_bidi in accept, so nghttp3 and ngtcp2 agree on the request
        // limit.
        nghttp3_conn_set_max_client_streams_bidi(h3, 100);
        std::int64_t control = 0, encoder = 0, decoder = 0;
        return ngtcp2_conn_open_uni_stream(conn, &control, nullptr) == 0 && nghttp3_conn_bind_control_stream(h3, control) == 0 &&
               ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) == 0 &&
               ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) == 0 &&
               nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) == 0;
    }

    // Prepares a TLS 1.3 server session whose ALPN must be "h3". `ref` lets the ngtcp2 crypto
    // helpers find the connection from the GnuTLS session. The first Initial's header supplies the
    // client's connection ID, the ID to echo as original_dcid, and the version.
    bool accept(const ngtcp2_pkt_hd& hd)
    {
        if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
            gnutls_priority_set(tls, priority) != 0 || gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
            ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) {
            return false;
        }
        ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Connection*>(r->user_data)->conn; };
        ref.user_data = this;
        gnutls_session_set_ptr(tls, &ref);
        gnutls_datum_t h3_alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
        gnutls_alpn_set_protocols(tls, &h3_alpn, 1, GNUTLS_ALPN_MANDATORY);

        ngtcp2_callbacks callbacks{};
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = rand_cb;
        callbacks.get_new_connection_id = new_cid;
        callbacks.recv_stream_data = recv_stream_data;
        callbacks.acked_stream_data_offset = acked;
        callbacks.stream_close = stream_close;
        callbacks.stream_reset = stream_reset;
        callbacks.extend_max_stream_data = extend_max_stream_data;
        callbacks.recv_tx_key = recv_tx_key;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // Flow-control windows of 1 << 20 = 1,048,576 bytes per stream and 4 << 20 = 4,194,304 for
        // the whole connection. These are large enough to absorb the 70 KB head and the 600 KB
        // head without a window update.
        params.initial_max_stream_data_bidi_local = 1 << 20;
        params.initial_max_stream_data_bidi_remote = 1 << 20;
        params.initial_max_stream_data_uni = 1 << 20;
        params.initial_max_data = 4 << 20;
        params.initial_max_streams_bidi = 100;
        // The client may open 3 unidirectional streams (control, QPACK encoder, QPACK decoder), or
        // 2 in "two-uni-streams".
        params.initial_max_streams_uni = mode == "two-uni-streams" ? 2 : 3;
        params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
        params.original_dcid = hd.dcid;
        ngtcp2_cid scid{};
        scid.datalen = 8;
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        const ngtcp2_path p = path();
        if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &callbacks, &settings, &params, nullptr, this) != 0) {
            // Kept null so the destructor does not delete a connection that was never created.
            conn = nullptr;
            return false;
        }
        ngtcp2_conn_set_tls_native_handle(conn, tls);
        return true;
    }

    // Feeds one datagram to ngtcp2. Any failure, including a closing connection, marks the
    // connection dead. Otherwise write() sends everything the datagram made ready.
    void read(const std::uint8_t* data, std::size_t len)
    {
        const ngtcp2_path p = path();
        ngtcp2_pkt_info info{};
        if (ngtcp2_conn_read_pkt(conn, &p, &info, data, len, now()) != 0) {
            dead = true;
            return;
        }
        write();
    }

    // Errors are ignored; a lost datagram is left to QUIC's own retransmission.
    void send(const std::uint8_t* data, std::size_t len)
    {
        (void)::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }

    // Each pass asks nghttp3 for the next stream data (only while connection-level credit remains)
    // and lets ngtcp2 pack it into a packet. FLAG_MORE lets ngtcp2 return WRITE_MORE while the
    // packet still has room, so more stream data joins it. Accepted bytes are reported back to
    // nghttp3 every time, or it would offer them again. A write of 0 means nothing is left to
    // send.
    void write()
    {
        std::array<std::uint8_t, 1500> packet{};
        std::string held;
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        for (;;) {
            std::int64_t id = -1;
            int fin = 0;
            std::array<nghttp3_vec, 16> vec{};
            nghttp3_ssize count = 0;
            // Without connection credit, id stays -1 and ngtcp2 writes only non-stream frames such
            // as ACKs.
            if (h3 != nullptr && ngtcp2_conn_get_max_data_left(conn) > 0) {
                count = nghttp3_conn_writev_stream(h3, &id, &fin, vec.data(), vec.size());
                if (count < 0) {
                    dead = true;
                    return;
                }
            }
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            ngtcp2_ssize accepted = -1;
            ngtcp2_pkt_info info{};
            const auto written = ngtcp2_conn_writev_stream(conn, &storage.path, &info, packet.data(), packet.size(), &accepted,
                                                           flags, id, reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                                           static_cast<std::size_t>(count), now());
            if (written < 0) {
                if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    nghttp3_conn_block_stream(h3, id);
                    continue;
                }
                if (written == NGTCP2_ERR_STREAM_SHUT_WR) {
                    nghttp3_conn_shutdown_stream_write(h3, id);
                    continue;
                }
                if (written == NGTCP2_ERR_WRITE_MORE) {
                    nghttp3_conn_add_write_offset(h3, id, static_cast<std::size_t>(accepted));
                    continue;
                }
                dead = true;
                return;
            }
            if (accepted >= 0 && h3 != nullptr && id >= 0) {
                nghttp3_conn_add_write_offset(h3, id, static_cast<std::size_t>(accepted));
            }
            if (written == 0) {
                ngtcp2_conn_update_pkt_tx_time(conn, now());
                // The held datagram goes out after every other datagram of this write, reordering
                // the flight.
                if (!held.empty()) {
                    send(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
                }
                return;
            }
            // Only the first datagram carrying bytes of the held stream is delayed; held_stream is
            // cleared at once.
            if (id == held_stream && accepted > 0) {
                held_stream = -1;
                held.assign(reinterpret_cast<const char*>(packet.data()), static_cast<std::size_t>(written));
                continue;
            }
            send(packet.data(), static_cast<std::size_t>(written));
        }
    }
};

} // namespace

// Sets up inputs and TLS, binds a UDP socket and then serves one connection at a time in a poll
// loop. Timeouts come from ngtcp2's expiry.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: h3_trailers_server FOLDER\n");
        return 2;
    }
    folder = argv[1];
    mode = read_text(folder / "mode");
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) {
        mode.pop_back();
    }
    {
        std::istringstream lines(read_text(folder / "responses"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                responses.push_back(line == "-" ? std::string() : unhex(line));
            }
        }
    }
    if (gnutls_certificate_allocate_credentials(&credentials) != 0 ||
        gnutls_certificate_set_x509_key_file(credentials, (folder / "cert.pem").c_str(), (folder / "key.pem").c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0 ||
        gnutls_priority_init(&priority, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0) {
        std::fprintf(stderr, "TLS set-up failed\n");
        return 1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so sin_port is 0 and bind picks a free port. getsockname then reads back
    // the port chosen.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        std::perror("bind");
        return 1;
    }
    // Written to a temporary file and renamed, so a reader waiting for `port` never sees a partly
    // written number.
    std::ofstream(folder / "port.tmp") << ntohs(local.sin_port);
    fs::rename(folder / "port.tmp", folder / "port");

    std::unique_ptr<Connection> connection;
    // 65,536 bytes is enough for any UDP datagram.
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
        int timeout = -1;
        if (connection && connection->conn != nullptr) {
            const auto expiry = ngtcp2_conn_get_expiry(connection->conn);
            if (expiry != UINT64_MAX) {
                const auto t = now();
                // Converts nanoseconds to milliseconds, rounding down and adding 1 so poll does
                // not wake before expiry. For example, 2,500,000 ns gives 2 + 1 = 3 ms; a past
                // expiry gives 0.
                timeout = expiry > t ? static_cast<int>((expiry - t) / 1'000'000) + 1 : 0;
            }
        }
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, timeout);
        // On timeout, ngtcp2 retransmits or closes idle connections. A failure drops the
        // connection; otherwise write() sends what expiry produced.
        if (ready == 0 && connection) {
            if (ngtcp2_conn_handle_expiry(connection->conn, now()) != 0) {
                connection.reset();
                continue;
            }
            connection->write();
            continue;
        }
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) {
            continue;
        }
        // Matched by address and port only. A datagram from anyone else is accepted only if it
        // parses as a new connection's first packet, and then it replaces the current connection.
        const bool same_peer =
            connection && from.sin_port == connection->peer.sin_port && from.sin_addr.s_addr == connection->peer.sin_addr.s_addr;
        if (!same_peer) {
            ngtcp2_pkt_hd hd{};
            if (ngtcp2_accept(&hd, buffer.data(), static_cast<std::size_t>(n)) != 0) {
                continue;
            }
            connection = std::make_unique<Connection>();
            connection->fd = fd;
            connection->local = local;
            connection->peer = from;
            if (!connection->accept(hd)) {
                connection.reset();
                continue;
            }
        }
        connection->read(buffer.data(), static_cast<std::size_t>(n));
        if (connection->dead) {
            connection.reset();
        }
    }
}
