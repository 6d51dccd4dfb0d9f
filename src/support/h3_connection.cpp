/*
 * Runs an HTTP/3 client connection over QUIC: ngtcp2 carries packets and streams, GnuTLS does the
 * handshake through ngtcp2's crypto glue, and nghttp3 frames requests and responses on top. All of
 * it lives in one H3ConnectionState, shared by H3Connection and its H3Streams and touched only on
 * the endpoint socket's strand; the public methods post or await their work onto that strand.
 * Connecting resolves the host, builds the TLS and QUIC handles, and starts the receive loop and
 * `write`; application keys set up the HTTP/3 layer, and handshake completion wakes waiters.
 * Request bodies stay in StreamState until acknowledged, response pieces go into a ResponseQueue
 * whose reads return flow-control credit, and a connection failure fails every stream and stops
 * I/O.
 */
#include "support/h3_connection.hpp"

#include "support/cross_executor.hpp"
#include "support/event_signal.hpp"
#include "support/pending_releases.hpp"
#include "support/quic_endpoint_socket.hpp"
#include "support/response_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace korvex {

namespace asio = boost::asio;

namespace {

// Large enough for any datagram on an Ethernet-sized path.
constexpr std::size_t MAX_PACKET = 1500;

// Nanoseconds on the steady clock: the single time base handed to ngtcp2 for settings, packets and
// expiry, so `arm_timer` can subtract it from `ngtcp2_conn_get_expiry` directly.
ngtcp2_tstamp timestamp()
{
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Error codes in messages are hex, e.g. 268 becomes "0x10c".
std::string hex_code(std::uint64_t code)
{
    // Room for "0x", the 16 hex digits of the largest 64-bit value, and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
    return text;
}

// The libraries' handles, owned.
struct QuicConnectionDelete {
    void operator()(ngtcp2_conn* connection) const { ngtcp2_conn_del(connection); }
};
struct Http3ConnectionDelete {
    void operator()(nghttp3_conn* connection) const { nghttp3_conn_del(connection); }
};
struct TlsSessionDelete {
    void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using QuicConnectionHandle = std::unique_ptr<ngtcp2_conn, QuicConnectionDelete>;
using Http3ConnectionHandle = std::unique_ptr<nghttp3_conn, Http3ConnectionDelete>;
using TlsSessionHandle = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDelete>;

// Everything one request stream holds; lives in the connection until both libraries closed it.
struct StreamState {
    // The queue is shared: a `next_part` in progress holds its own copy, so it survives this state
    // being erased from `streams`.
    explicit StreamState(std::shared_ptr<ResponseQueue> response) : response(std::move(response)) {}

    // Request body: buffers handed to nghttp3 stay here until acknowledged.
    std::deque<std::string> body;
    // Buffers from index `handed` on are still ours to give; `on_h3_read_data` advances it and
    // `on_h3_acked_stream_data` lowers it as it pops acknowledged buffers. With three buffers and
    // `handed` 2, the first two are with nghttp3 and the third waits.
    std::size_t handed = 0; // buffers of `body` given to nghttp3
    // A partial acknowledgement of the front buffer: for a 100-byte front with 40 acknowledged
    // this is 40, and the next 60 acknowledged bytes pop it.
    std::size_t acked_in_front = 0; // bytes of body.front() acknowledged
    // Sticky once set; EOF goes to nghttp3 only when this is set and every buffer has been handed.
    bool finish_requested = false;
    // Set when `on_h3_read_data` answered WOULDBLOCK; `queue_body` clears it and resumes the
    // stream so nghttp3 asks again.
    bool would_block = false; // nghttp3 waits for nghttp3_conn_resume_stream

    std::shared_ptr<ResponseQueue> response; // shared with a read in progress
    // Makes `refuse_stream` post at most one reset per stream.
    bool refused = false; // failed by us: its reset is on its way
    // Set by `on_stream_close`; afterwards `queue_body` drops bytes and `release_stream` erases
    // the state without resetting.
    bool closed = false; // closed by the QUIC stack
};

} // namespace

// The connection's state: its handles, its streams, its strand. Shared by the connection and its
// streams, and touched on the strand only.
struct H3ConnectionState : std::enable_shared_from_this<H3ConnectionState> {
    // `strand` is initialised from the `endpoint` member already moved in, which relies on
    // `endpoint` being declared before `strand`; the timer and the ready signal run on that same
    // strand.
    H3ConnectionState(std::shared_ptr<QuicClientEndpoint> endpoint, std::string address, std::uint16_t port,
                      std::string server_name, HostLookup lookup)
        : endpoint(std::move(endpoint)), strand(this->endpoint->socket().strand), remote_text(std::move(address)),
          remote_port(port), server_name(std::move(server_name)), lookup(std::move(lookup)), timer(strand), ready_signal(strand)
    {
        // ngtcp2's GnuTLS glue finds the QUIC connection from the TLS session through this:
        // `make_tls` stores `&conn_ref` as the session pointer. Since it records `this`, the state
        // must stay where it is, which the shared_ptr ownership ensures.
        conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<H3ConnectionState*>(ref->user_data)->conn.get();
        };
        conn_ref.user_data = this;
    }

    // idle until the first `connect`; connecting until the handshake completes; then ready. failed
    // (`fail_connection`) and closed (`release`) are final: every I/O path and `fail_connection`
    // itself do nothing in them.
    enum class Phase { idle, connecting, ready, failed, closed };

    std::shared_ptr<QuicClientEndpoint> endpoint;
    asio::strand<asio::any_io_executor> strand;
    std::string remote_text;
    std::uint16_t remote_port;
    std::string server_name;
    HostLookup lookup;
    // Datagrams from any other sender are dropped in `on_receive`.
    asio::ip::udp::endpoint remote;
    asio::steady_timer timer;
    EventSignal ready_signal;

    Phase phase = Phase::idle;
    // The first failure, kept for later callers; `on_recv_rx_key` also stores its reason here
    // before failing the callback, so `fail_with_library_error` can report it instead of the bare
    // library error.
    std::optional<Error> failure;
    ngtcp2_crypto_conn_ref conn_ref{};
    // Destroyed in the reverse order: HTTP/3 first, then QUIC, the TLS session last.
    TlsSessionHandle tls;
    QuicConnectionHandle conn;
    Http3ConnectionHandle h3;
    sockaddr_storage local_storage{};
    socklen_t local_length = 0;
    sockaddr_storage remote_storage{};
    socklen_t remote_length = 0;
    // Points into `local_storage` and `remote_storage`, which must therefore outlive `conn`; the
    // same path is passed to `ngtcp2_conn_read_pkt` for every datagram.
    ngtcp2_path path{};
    // Keyed by QUIC stream id. An entry stays until the stream is both closed and released:
    // `release_stream` erases a closed one, `on_stream_close` erases a released one.
    std::map<std::int64_t, std::unique_ptr<StreamState>> streams;
    // 64 KiB, at least the largest UDP payload, so a received datagram is not cut short.
    std::array<std::uint8_t, 65536> receive_buffer{};
    asio::ip::udp::endpoint sender;
    // Keeps a single `async_receive_from` outstanding; the completion clears it before
    // `on_receive` re-arms.
    bool receiving = false;
    // An application close code recorded when nghttp3 fails, in `write` or `on_recv_stream_data`;
    // `fail_with_library_error` sends it, and treats a transport code of 0 as nothing recorded.
    ngtcp2_connection_close_error last_error{};
    // Requests from this stream id on will not be processed: the server said so with GOAWAY.
    std::int64_t goaway_id = std::numeric_limits<std::int64_t>::max();

    // Both libraries were given `this` as their user data in `start` and `setup_http3`; their
    // static callbacks get back to the state through this.
    static H3ConnectionState* of(void* user_data) { return static_cast<H3ConnectionState*>(user_data); }

    // Null for an unknown or already erased id; the callbacks treat such a stream as one nobody
    // reads.
    StreamState* stream(std::int64_t id)
    {
        const auto found = streams.find(id);
        return found == streams.end() ? nullptr : found->second.get();
    }

    // --- set-up --------------------------------------------------------------------------------

    // The server's address: an IP address as given, or a host name resolved (an address of the
    // endpoint's own family first). A look-up cancelled by the open limit is left behind.
    asio::awaitable<Result<asio::ip::address>> resolve()
    {
        // `resolve_host` answers both an IP address and a host name.
        Result<std::vector<asio::ip::address>> found = co_await resolve_host(remote_text, lookup);
        if (!found) {
            co_return std::unexpected(std::move(found.error()));
        }
        boost::system::error_code ec;
        // The family of the shared UDP socket's local address; the loop below prefers an answer of
        // that family and otherwise takes the first one.
        const bool v4 = endpoint->socket().udp.local_endpoint(ec).address().is_v4();
        for (const auto& address : *found) {
            if (address.is_v4() == v4) {
                co_return address;
            }
        }
        co_return found->front();
    }

    // Builds the TLS session and the ngtcp2 client connection but sends nothing; `connect` then
    // calls `receive` and `write`, and that first `write` produces the Initial packet.
    Result<void> start(const asio::ip::address& address)
    {
        if (!endpoint->has_client_config()) {
            return fail("the QUIC endpoint has no client configuration");
        }
        boost::system::error_code ec;
        remote = asio::ip::udp::endpoint(address, remote_port);
        auto& udp = endpoint->socket().udp;
        const auto local = udp.local_endpoint(ec);
        if (ec) {
            return fail("read the local address: " + os_error_text(ec.value()));
        }
        // ngtcp2_path only points at addresses, so both are copied into storage this state owns.
        local_length = static_cast<socklen_t>(local.size());
        std::memcpy(&local_storage, local.data(), local.size());
        remote_length = static_cast<socklen_t>(remote.size());
        std::memcpy(&remote_storage, remote.data(), remote.size());
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_storage);
        path.local.addrlen = local_length;
        path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_storage);
        path.remote.addrlen = remote_length;

        if (auto made = make_tls(); !made) {
            return made;
        }

        // The ngtcp2_crypto callbacks do the QUIC-TLS work; the rest, named `on_*`, are this
        // state's static members below.
        ngtcp2_callbacks callbacks{};
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = on_rand;
        callbacks.get_new_connection_id = on_new_connection_id;
        callbacks.recv_stream_data = on_recv_stream_data;
        callbacks.acked_stream_data_offset = on_acked_stream_data_offset;
        callbacks.stream_close = on_stream_close;
        callbacks.stream_reset = on_stream_reset;
        callbacks.stream_stop_sending = on_stream_stop_sending;
        callbacks.extend_max_stream_data = on_extend_max_stream_data;
        callbacks.handshake_completed = on_handshake_completed;
        callbacks.recv_rx_key = on_recv_rx_key;

        // Random ids: the destination id at the minimum length ngtcp2 accepts for an Initial, our
        // own source id 8 bytes.
        ngtcp2_cid dcid{};
        ngtcp2_cid scid{};
        dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
        scid.datalen = 8;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
            gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
            return fail("no random connection id");
        }

        const auto& transport = endpoint->transport();
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        // Same clock as `timestamp()`, so later timestamps and expiries are comparable.
        settings.initial_ts = timestamp();
        settings.initial_rtt =
            static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(transport.initial_rtt).count());
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = transport.stream_window;
        params.initial_max_stream_data_bidi_remote = transport.stream_window;
        params.initial_max_stream_data_uni = transport.stream_window;
        params.initial_max_data = transport.connection_window;
        // The server may open no bidirectional streams towards us; it may open unidirectional
        // ones, for its HTTP/3 control and QPACK streams.
        params.initial_max_streams_bidi = 0;
        params.initial_max_streams_uni = transport.max_remote_uni_streams;
        params.max_idle_timeout =
            static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(transport.idle_timeout).count());

        ngtcp2_conn* created = nullptr;
        if (const int rv = ngtcp2_conn_client_new(&created, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                                  &params, nullptr, this);
            rv != 0) {
            return fail(std::string("create QUIC connection: ") + ngtcp2_strerror(rv));
        }
        // From here `conn` owns the connection, and ngtcp2 drives the TLS session through the
        // native handle.
        conn.reset(created);
        ngtcp2_conn_set_tls_native_handle(conn.get(), tls.get());
        return {};
    }

    // A GnuTLS client session shaped for QUIC, with priorities, credentials, ALPN and server name
    // from the endpoint's TLS configuration. On a failure after `gnutls_init`, `tls` already holds
    // the session and frees it with the state.
    Result<void> make_tls()
    {
        const auto& config = endpoint->tls();
        gnutls_session_t created = nullptr;
        if (const int rv = gnutls_init(&created, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
            rv != 0) {
            return fail(std::string("create TLS session: ") + gnutls_strerror(rv));
        }
        tls.reset(created);
        if (const int rv = gnutls_priority_set(tls.get(), static_cast<gnutls_priority_t>(config.priority_handle())); rv != 0) {
            return fail(std::string("set TLS priorities: ") + gnutls_strerror(rv));
        }
        if (ngtcp2_crypto_gnutls_configure_client_session(tls.get()) != 0) {
            return fail("configure the TLS session for QUIC");
        }
        // The session pointer is read twice: by ngtcp2's glue through `conn_ref.get_conn`, and by
        // `on_verify_certificate` through `conn_ref.user_data`.
        gnutls_session_set_ptr(tls.get(), &conn_ref);
        if (const int rv = gnutls_credentials_set(tls.get(), GNUTLS_CRD_CERTIFICATE, config.credentials_handle()); rv != 0) {
            return fail(std::string("set TLS credentials: ") + gnutls_strerror(rv));
        }
        // The server certificate is judged by the endpoint's verifier in `on_verify_certificate`.
        gnutls_session_set_verify_function(tls.get(), on_verify_certificate);
        std::vector<gnutls_datum_t> protocols;
        for (const auto& name : config.alpn()) {
            protocols.push_back(
                {reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())), static_cast<unsigned int>(name.size())});
        }
        if (!protocols.empty()) {
            // With GNUTLS_ALPN_MANDATORY the handshake fails when the server agrees to none of the
            // offered protocols; with none configured, no ALPN is sent.
            if (const int rv = gnutls_alpn_set_protocols(tls.get(), protocols.data(), static_cast<unsigned>(protocols.size()),
                                                         GNUTLS_ALPN_MANDATORY);
                rv != 0) {
                return fail(std::string("set ALPN: ") + gnutls_strerror(rv));
            }
        }
        // An empty name sends no server name indication.
        if (!server_name.empty()) {
            if (const int rv = gnutls_server_name_set(tls.get(), GNUTLS_NAME_DNS, server_name.data(), server_name.size());
                rv != 0) {
                return fail(std::string("set TLS server name: ") + gnutls_strerror(rv));
            }
        }
        return {};
    }

    // Runs from `on_recv_rx_key` once application keys exist, so the HTTP/3 control and QPACK
    // streams go out as soon as 1-RTT data can. Header and trailer blocks share one set of
    // callbacks; the ResponseQueue tells them apart.
    Result<void> setup_http3()
    {
        nghttp3_callbacks callbacks{};
        callbacks.acked_stream_data = on_h3_acked_stream_data;
        callbacks.stream_close = on_h3_stream_close;
        callbacks.recv_data = on_h3_recv_data;
        callbacks.deferred_consume = on_h3_deferred_consume;
        callbacks.begin_headers = on_h3_begin_headers;
        callbacks.recv_header = on_h3_recv_header;
        callbacks.end_headers = on_h3_end_headers;
        callbacks.begin_trailers = on_h3_begin_headers;
        callbacks.recv_trailer = on_h3_recv_header;
        callbacks.end_trailers = on_h3_end_headers;
        callbacks.stop_sending = on_h3_stop_sending;
        callbacks.end_stream = on_h3_end_stream;
        callbacks.reset_stream = on_h3_reset_stream;
        callbacks.shutdown = on_h3_shutdown;
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        // The largest header section we accept, announced to the server in our SETTINGS.
        settings.max_field_section_size = MAX_HEADER_BLOCK_BYTES;
        // A decoder that never uses the dynamic table needs no encoder stream work from the peer;
        // quic-go's decoder is static-only too.
        settings.qpack_max_dtable_capacity = 0;
        settings.qpack_encoder_max_dtable_capacity = 0;
        nghttp3_conn* created = nullptr;
        if (const int rv = nghttp3_conn_client_new(&created, &callbacks, &settings, nullptr, this); rv != 0) {
            return fail(std::string("create HTTP/3 connection: ") + nghttp3_strerror(rv));
        }
        h3.reset(created);
        // HTTP/3 needs three of our own unidirectional streams: control, QPACK encoder and QPACK
        // decoder.
        if (ngtcp2_conn_get_streams_uni_left(conn.get()) < 3) {
            return fail("the server allows too few unidirectional streams for HTTP/3");
        }
        std::int64_t control = 0;
        std::int64_t encoder = 0;
        std::int64_t decoder = 0;
        if (ngtcp2_conn_open_uni_stream(conn.get(), &control, nullptr) != 0 ||
            nghttp3_conn_bind_control_stream(h3.get(), control) != 0 ||
            ngtcp2_conn_open_uni_stream(conn.get(), &encoder, nullptr) != 0 ||
            ngtcp2_conn_open_uni_stream(conn.get(), &decoder, nullptr) != 0 ||
            nghttp3_conn_bind_qpack_streams(h3.get(), encoder, decoder) != 0) {
            return fail("open the HTTP/3 control streams");
        }
        return {};
    }

    // --- failure and closing -------------------------------------------------------------------

    void fail_connection(Error error)
    {
        // The first failure wins and later ones change nothing, so every caller sees the same
        // error.
        if (phase == Phase::failed || phase == Phase::closed) {
            return;
        }
        phase = Phase::failed;
        failure = error;
        // Each stream's queue is failed, waking any `next()` in progress with this error.
        for (auto& [id, state] : streams) {
            state->response->fail_stream(error);
        }
        // Wakes `connect` waiters; they find the phase failed and return `failure`.
        ready_signal.notify();
        // Cancelling ends the timer wait and the pending receive; their handlers see the failed
        // phase and return without re-arming.
        stop_io();
    }

    void stop_io()
    {
        timer.cancel();
        boost::system::error_code ignored;
        endpoint->socket().udp.cancel(ignored);
    }

    // Sends CONNECTION_CLOSE carrying `ccerr` (a local error, or H3_NO_ERROR when released).
    void send_connection_close(const ngtcp2_connection_close_error& ccerr)
    {
        // Nothing to send without a connection, and ngtcp2 writes no CONNECTION_CLOSE once it is
        // closing or draining.
        if (conn == nullptr || ngtcp2_conn_is_in_closing_period(conn.get()) || ngtcp2_conn_is_in_draining_period(conn.get())) {
            return;
        }
        std::array<std::uint8_t, MAX_PACKET> packet{};
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info{};
        const auto written = ngtcp2_conn_write_connection_close(conn.get(), &storage.path, &info, packet.data(), packet.size(),
                                                                &ccerr, timestamp());
        if (written > 0) {
            send_packet(packet.data(), static_cast<std::size_t>(written));
        }
    }

    // A failure of the QUIC stack (a library error code): close with the matching error and fail.
    void fail_with_library_error(int rv, std::string what)
    {
        // The default text, replaced below when something better is known.
        std::string text = what + ": " + ngtcp2_strerror(rv);
        if (failure) {
            // A callback of ours failed and said why; the library only knows that it failed.
            text = what + ": " + failure->message();
        } else if (rv == NGTCP2_ERR_CRYPTO && conn != nullptr) {
            text += " (TLS alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn.get())) + ")";
        }
        // The server closed the connection: report its error type, code and any reason, e.g.
        // "application error 0x100". Nothing is sent back; the connection is draining.
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
            ngtcp2_connection_close_error received{};
            ngtcp2_conn_get_connection_close_error(conn.get(), &received);
            text =
                "connection closed by the server: " +
                std::string(received.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport") +
                " error " + hex_code(received.error_code);
            if (received.reasonlen > 0) {
                text += " (" + std::string(reinterpret_cast<const char*>(received.reason), received.reasonlen) + ")";
            }
        } else if (last_error.error_code == 0 && last_error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
            ngtcp2_connection_close_error ccerr{};
            if (rv == NGTCP2_ERR_CRYPTO) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn.get()),
                                                                            nullptr, 0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            }
            send_connection_close(ccerr);
        } else {
            // An nghttp3 failure recorded its application error code: close with that.
            send_connection_close(last_error);
        }
        fail_connection(Error(text));
    }

    // Runs on the strand after H3Connection is destroyed. A CONNECTION_CLOSE goes out only while
    // connecting or ready; while still resolving `conn` is null and `send_connection_close` sends
    // nothing. Failing first wakes streams and waiters with "released", then the phase becomes
    // closed.
    void release()
    {
        if (phase == Phase::ready || phase == Phase::connecting) {
            ngtcp2_connection_close_error ccerr{};
            ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
            send_connection_close(ccerr);
        }
        fail_connection(Error("HTTP/3 connection released"));
        phase = Phase::closed;
    }

    // --- I/O -----------------------------------------------------------------------------------

    void send_packet(const std::uint8_t* data, std::size_t size)
    {
        // A synchronous send on the endpoint's UDP socket; `would_block` shows it does not wait
        // for buffer space.
        boost::system::error_code ec;
        endpoint->socket().udp.send_to(asio::buffer(data, size), remote, 0, ec);
        // A full socket buffer drops the packet; QUIC's loss recovery sends it again.
        if (ec && ec != asio::error::would_block && phase != Phase::failed && phase != Phase::closed) {
            fail_connection(Error("send a QUIC packet to " + remote_text + ": " + os_error_text(ec.value())));
        }
    }

    // The handler holds a shared_ptr, keeping the state alive while a receive is pending even
    // after the connection object is gone, and is bound to the strand so it never runs beside
    // other work on this state.
    void receive()
    {
        if (receiving || phase == Phase::failed || phase == Phase::closed) {
            return;
        }
        receiving = true;
        endpoint->socket().udp.async_receive_from(
            asio::buffer(receive_buffer), sender,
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
            // ICMP errors of earlier datagrams surface here on Linux; the peer may still answer.
            if (ec == asio::error::connection_refused) {
                receive();
                return;
            }
            fail_connection(Error("receive QUIC packets: " + os_error_text(ec.value())));
            return;
        }
        // Datagrams from other addresses are dropped, but the loop still continues below.
        if (sender == remote) {
            ngtcp2_pkt_info info{};
            const int rv = ngtcp2_conn_read_pkt(conn.get(), &path, &info, receive_buffer.data(), size, timestamp());
            // A read failure is a handshake failure while connecting and a connection failure
            // afterwards, in the message.
            if (rv != 0) {
                fail_with_library_error(rv, phase == Phase::connecting ? "QUIC handshake failed" : "QUIC connection failed");
                return;
            }
        }
        // A read may owe acknowledgements, new credit or stream data: `write` sends it and re-arms
        // the timer, then the next receive starts.
        write();
        receive();
    }

    // Loops until ngtcp2 has nothing more to packetise. Each turn nghttp3 offers its next stream
    // data, ngtcp2 packs it with any ACKs and control frames into one packet, and nghttp3 is told
    // how many bytes went out. The loop ends on an empty write, then arms the timer.
    void write()
    {
        if (conn == nullptr || phase == Phase::failed || phase == Phase::closed) {
            return;
        }
        std::array<std::uint8_t, MAX_PACKET> packet{};
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        for (;;) {
            std::int64_t stream_id = -1;
            int fin = 0;
            std::array<nghttp3_vec, 16> vectors{};
            nghttp3_ssize count = 0;
            // With no connection-level credit left nghttp3 is not asked; `stream_id` stays -1 and
            // `count` 0, so ngtcp2 writes only frames of its own.
            if (h3 != nullptr && ngtcp2_conn_get_max_data_left(conn.get()) > 0) {
                count = nghttp3_conn_writev_stream(h3.get(), &stream_id, &fin, vectors.data(), vectors.size());
                if (count < 0) {
                    ngtcp2_connection_close_error_set_application_error(
                        &last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)), nullptr, 0);
                    send_connection_close(last_error);
                    fail_connection(Error(std::string("HTTP/3 write failed: ") + nghttp3_strerror(static_cast<int>(count))));
                    return;
                }
            }
            // Always MORE: ngtcp2 may then answer WRITE_MORE and keep packing frames of other
            // streams into the same packet.
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin != 0) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize accepted = -1;
            ngtcp2_pkt_info info{};
            const auto written = ngtcp2_conn_writev_stream(
                conn.get(), &storage.path, &info, packet.data(), packet.size(), &accepted, flags, stream_id,
                reinterpret_cast<const ngtcp2_vec*>(vectors.data()), static_cast<std::size_t>(count), timestamp());
            if (written < 0) {
                switch (written) {
                // The stream's window is spent: nghttp3 holds it until `on_extend_max_stream_data`
                // unblocks it. A write-shut stream is shut on nghttp3's side too. Both retry the
                // loop.
                case NGTCP2_ERR_STREAM_DATA_BLOCKED: nghttp3_conn_block_stream(h3.get(), stream_id); continue;
                case NGTCP2_ERR_STREAM_SHUT_WR: nghttp3_conn_shutdown_stream_write(h3.get(), stream_id); continue;
                // The data was taken and the packet has room: record the offset and fill more of
                // the same packet.
                case NGTCP2_ERR_WRITE_MORE:
                    if (nghttp3_conn_add_write_offset(h3.get(), stream_id, static_cast<std::size_t>(accepted)) != 0) {
                        fail_connection(Error("HTTP/3 write offset failed"));
                        return;
                    }
                    continue;
                default: fail_with_library_error(static_cast<int>(written), "QUIC write failed"); return;
                }
            }
            // `accepted` is the stream bytes placed in the packet, -1 when none; nghttp3 moves its
            // write offset past them.
            if (accepted >= 0 && h3 != nullptr && stream_id >= 0) {
                if (nghttp3_conn_add_write_offset(h3.get(), stream_id, static_cast<std::size_t>(accepted)) != 0) {
                    fail_connection(Error("HTTP/3 write offset failed"));
                    return;
                }
            }
            // An empty write means nothing is left; the send time is noted for ngtcp2's pacing.
            if (written == 0) {
                ngtcp2_conn_update_pkt_tx_time(conn.get(), timestamp());
                break;
            }
            send_packet(packet.data(), static_cast<std::size_t>(written));
            // `send_packet` may have failed the connection.
            if (phase == Phase::failed) {
                return;
            }
        }
        arm_timer();
    }

    // ngtcp2 reports UINT64_MAX when no timer is needed. A past expiry becomes a delay of 0 and
    // fires at once; an expiry 25 ms ahead waits 25 ms. Each call replaces the pending wait, whose
    // handler then gets an error and returns.
    void arm_timer()
    {
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn.get());
        if (expiry == UINT64_MAX) {
            timer.cancel();
            return;
        }
        const ngtcp2_tstamp now = timestamp();
        const auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
        timer.expires_after(delay);
        timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->conn == nullptr || self->phase == Phase::failed || self->phase == Phase::closed) {
                return;
            }
            // Expiry handling covers loss recovery, acknowledgement delay and the idle timeout;
            // the idle timeout gets its own message.
            if (const int rv = ngtcp2_conn_handle_expiry(self->conn.get(), timestamp()); rv != 0) {
                self->fail_connection(Error(rv == NGTCP2_ERR_IDLE_CLOSE ? "QUIC connection timed out"
                                                                        : std::string("QUIC timer: ") + ngtcp2_strerror(rv)));
                return;
            }
            // Whatever the expiry queued, such as a retransmission or a probe, goes out and the
            // timer is re-armed.
            self->write();
        }));
    }

    // --- requests ------------------------------------------------------------------------------

    asio::awaitable<Result<void>> connect()
    {
        // Only the first caller drives the attempt; others skip to waiting. The phase is checked
        // again after resolving, since a release or failure can come in while the look-up is
        // awaited.
        if (phase == Phase::idle) {
            phase = Phase::connecting;
            Result<asio::ip::address> address = co_await resolve();
            if (!address) {
                fail_connection(address.error());
            } else if (phase == Phase::connecting) {
                if (auto started = start(*address); !started) {
                    fail_connection(started.error());
                } else {
                    receive();
                    write();
                }
            }
        }
        // The signal may wake a waiter before the phase moves, so the phase is checked in a loop.
        // A cancelled wait fails only this caller; the attempt itself goes on.
        while (phase == Phase::connecting) {
            const bool awake = co_await ready_signal.wait();
            if (!awake) {
                co_return fail("HTTP/3 connection attempt cancelled");
            }
        }
        // failed or closed: the recorded failure, or a generic closed error after `release`.
        if (phase != Phase::ready) {
            co_return std::unexpected(failure.value_or(Error("HTTP/3 connection closed")));
        }
        co_return Result<void>{};
    }

    // Opens a bidirectional QUIC stream, registers its state, and submits the headers to nghttp3
    // with a body reader; the body is then fed by `queue_body`. The new id is returned for
    // H3Stream.
    asio::awaitable<Result<std::int64_t>> open(std::vector<HttpHeader> headers)
    {
        Result<void> connected = co_await connect();
        if (!connected) {
            co_return std::unexpected(std::move(connected.error()));
        }
        std::int64_t id = -1;
        // Fails when the server's stream limit gives no new id.
        if (const int rv = ngtcp2_conn_open_bidi_stream(conn.get(), &id, nullptr); rv != 0) {
            co_return fail(std::string("open an HTTP/3 request stream: ") + ngtcp2_strerror(rv));
        }
        // An id at or past the server's GOAWAY id would not be processed: the stream is shut down
        // and written out so the server sees it cancelled.
        if (id >= goaway_id) {
            ngtcp2_conn_shutdown_stream(conn.get(), id, NGHTTP3_H3_REQUEST_CANCELLED);
            write();
            co_return fail("HTTP/3 request not sent: the server is going away (GOAWAY)");
        }
        std::vector<nghttp3_nv> fields;
        fields.reserve(headers.size());
        for (const auto& header : headers) {
            // Never NGHTTP3_NV_FLAG_NEVER_INDEX: some decoders refuse it outright.
            nghttp3_nv field{};
            field.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.name.data()));
            field.namelen = header.name.size();
            field.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(header.value.data()));
            field.valuelen = header.value.size();
            field.flags = NGHTTP3_NV_FLAG_NONE;
            fields.push_back(field);
        }
        // The queue returns credit through `credit_read` as the reader takes body bytes; it
        // captures a raw `this`, which the queue's owner, the state itself, outlives.
        streams.emplace(id, std::make_unique<StreamState>(std::make_shared<ResponseQueue>(
                                strand, "HTTP/3", [this, id](std::size_t bytes) { credit_read(id, bytes); })));
        // nghttp3 pulls the request body through `on_h3_read_data` for as long as the stream's
        // body stays open.
        const nghttp3_data_reader reader{on_h3_read_data};
        if (const int rv = nghttp3_conn_submit_request(h3.get(), id, fields.data(), fields.size(), &reader, nullptr); rv != 0) {
            // The stream goes again and is shut down with an internal error, so the server does
            // not wait on it.
            streams.erase(id);
            ngtcp2_conn_shutdown_stream(conn.get(), id, NGHTTP3_H3_INTERNAL_ERROR);
            co_return fail(std::string("submit an HTTP/3 request: ") + nghttp3_strerror(rv));
        }
        write();
        co_return id;
    }

    // Empty bytes with `finish` only set the flag. Bytes for a closed or unknown stream, or when
    // the connection is not ready, are dropped. A stream nghttp3 parked with WOULDBLOCK is resumed
    // so it asks for the new data.
    void queue_body(std::int64_t id, std::string bytes, bool finish)
    {
        StreamState* state = stream(id);
        if (state == nullptr || state->closed || phase != Phase::ready) {
            return;
        }
        if (!bytes.empty()) {
            state->body.push_back(std::move(bytes));
        }
        state->finish_requested = state->finish_requested || finish;
        if (state->would_block) {
            state->would_block = false;
            nghttp3_conn_resume_stream(h3.get(), id);
        }
        write();
    }

    // For a stream still open on a ready connection, both directions are shut with
    // REQUEST_CANCELLED; its state stays until `on_stream_close`, which erases it because the
    // queue is now released. Otherwise the state goes at once. Either way `write` sends the reset
    // or the credit that releasing returned.
    void release_stream(std::int64_t id)
    {
        StreamState* state = stream(id);
        if (state == nullptr) {
            return;
        }
        state->response->release(); // unread body bytes go back to the connection
        if (state->closed || phase != Phase::ready) {
            streams.erase(id);
            write();
            return;
        }
        ngtcp2_conn_shutdown_stream(conn.get(), id, NGHTTP3_H3_REQUEST_CANCELLED);
        write();
    }

    // After the stream is erased the recorded connection failure is returned, if any.
    asio::awaitable<Result<HttpResponsePart>> next_part(std::int64_t id)
    {
        StreamState* state = stream(id);
        if (state == nullptr) {
            co_return std::unexpected(failure.value_or(Error("HTTP/3 stream closed")));
        }
        // A copy, so the queue outlives an erasure of the stream state while the read is
        // suspended.
        const std::shared_ptr<ResponseQueue> response = state->response;
        Result<HttpResponsePart> part = co_await response->next();
        if (part && part->kind == HttpResponsePart::Kind::data) {
            // Reading data returned credit through `credit_read`, which never writes; this write
            // sends the window updates.
            write(); // the credit the read gave back
        }
        co_return part;
    }

    // A stream whose response we failed is reset (both ways, with `code`), once, when the library
    // has left its callback.
    void refuse_stream(std::int64_t id, StreamState& state, std::uint64_t code)
    {
        if (state.refused) {
            return;
        }
        state.refused = true;
        asio::post(strand, [self = shared_from_this(), id, code] {
            const StreamState* refused = self->stream(id);
            if (refused != nullptr && !refused->closed && self->phase == Phase::ready) {
                ngtcp2_conn_shutdown_stream(self->conn.get(), id, code);
                self->write();
            }
        });
    }

    // A stream that has closed takes no credit; the connection always does.
    void extend_credit(std::int64_t id, std::size_t bytes)
    {
        (void)ngtcp2_conn_extend_max_stream_offset(conn.get(), id, bytes);
        ngtcp2_conn_extend_max_offset(conn.get(), bytes);
    }

    // Body bytes that the response queue is done with; never writes.
    void credit_read(std::int64_t id, std::size_t bytes)
    {
        if (phase == Phase::ready) {
            extend_credit(id, bytes);
        }
    }

    // --- TLS callback --------------------------------------------------------------------------

    static int on_verify_certificate(gnutls_session_t session)
    {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto* self = of(ref->user_data);
        unsigned int count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        if (chain == nullptr || count == 0) {
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        const std::span<const std::uint8_t> der(chain[0].data, chain[0].size);
        return self->endpoint->tls().verifier().accept_server_certificate(der) ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }

    // --- ngtcp2 callbacks ----------------------------------------------------------------------

    static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*)
    {
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
    }

    // A new connection id of the length ngtcp2 asks for and its stateless reset token, both
    // random.
    static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*)
    {
        cid->datalen = length;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0 ||
            gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // Keys for other levels arrive during the handshake and are ignored. The failure's reason is
    // stored in `failure` so `fail_with_library_error` reports it.
    static int on_recv_rx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user_data)
    {
        if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) {
            return 0;
        }
        auto* self = of(user_data);
        if (auto made = self->setup_http3(); !made) {
            self->failure = made.error();
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // Moves to ready and wakes the `connect` waiters; a later call changes nothing.
    static int on_handshake_completed(ngtcp2_conn*, void* user_data)
    {
        auto* self = of(user_data);
        if (self->phase == Phase::connecting) {
            self->phase = Phase::ready;
            self->ready_signal.notify();
        }
        return 0;
    }

    // Feeds stream bytes to nghttp3. The count it returns covers framing and control-stream bytes
    // and is credited at once; response body bytes go to the ResponseQueue and are credited only
    // as the reader takes them, which keeps a slow reader from growing our buffers.
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                                   std::size_t length, void* user_data, void*)
    {
        auto* self = of(user_data);
        if (self->h3 == nullptr) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        const auto consumed =
            nghttp3_conn_read_stream(self->h3.get(), id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0 ? 1 : 0);
        // The nghttp3 error's application code goes into `last_error`; failing the callback then
        // fails `ngtcp2_conn_read_pkt`, and `fail_with_library_error` closes with that code.
        if (consumed < 0) {
            ngtcp2_connection_close_error_set_application_error(
                &self->last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr, 0);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        self->extend_credit(id, static_cast<std::size_t>(consumed));
        return 0;
    }

    // nghttp3 turns the acknowledgement into `on_h3_acked_stream_data`, which frees body buffers.
    static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t length, void* user_data,
                                           void*)
    {
        auto* self = of(user_data);
        if (self->h3 != nullptr && nghttp3_conn_add_ack_offset(self->h3.get(), id, length) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*)
    {
        auto* self = of(user_data);
        // Without an application code the stream counts as closed with H3_NO_ERROR.
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) {
            code = NGHTTP3_H3_NO_ERROR;
        }
        if (self->h3 != nullptr) {
            const int rv = nghttp3_conn_close_stream(self->h3.get(), id, code);
            // nghttp3 may not know a stream closed by QUIC; that is not a failure.
            if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
        if (StreamState* state = self->stream(id)) {
            state->closed = true;
            state->response->fail_stream(Error("HTTP/3 stream reset by the server: error " + hex_code(code)));
            // Kept for its reader until released; a released stream goes now.
            if (state->response->released()) {
                self->streams.erase(id);
            }
        }
        return 0;
    }

    // Tells nghttp3 to stop reading the stream the server reset.
    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*)
    {
        auto* self = of(user_data);
        if (self->h3 != nullptr && nghttp3_conn_shutdown_stream_read(self->h3.get(), id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // The response side ends here; the stream itself closes only once our request side has
        // ended too, which may be never while the caller holds the body open.
        if (StreamState* state = self->stream(id)) {
            state->response->fail_stream(Error("HTTP/3 stream reset by the server: error " + hex_code(code)));
        }
        return 0;
    }

    static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*)
    {
        auto* self = of(user_data);
        if (self->h3 != nullptr && nghttp3_conn_shutdown_stream_read(self->h3.get(), id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // The server raised the stream's window: nghttp3 may offer the data `write` blocked on
    // `NGTCP2_ERR_STREAM_DATA_BLOCKED`.
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*)
    {
        auto* self = of(user_data);
        if (self->h3 != nullptr && nghttp3_conn_unblock_stream(self->h3.get(), id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // --- nghttp3 callbacks ---------------------------------------------------------------------

    static nghttp3_ssize on_h3_read_data(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t count,
                                         std::uint32_t* flags, void* user_data, void*)
    {
        auto* self = of(user_data);
        StreamState* state = self->stream(id);
        if (state == nullptr) {
            *flags |= NGHTTP3_DATA_FLAG_EOF;
            return 0;
        }
        std::size_t filled = 0;
        while (filled < count && state->handed < state->body.size()) {
            auto& buffer = state->body[state->handed++];
            vec[filled].base = reinterpret_cast<std::uint8_t*>(buffer.data());
            vec[filled].len = buffer.size();
            ++filled;
        }
        if (state->handed == state->body.size() && state->finish_requested) {
            *flags |= NGHTTP3_DATA_FLAG_EOF;
            return static_cast<nghttp3_ssize>(filled);
        }
        // Nothing to give and no finish yet: nghttp3 waits until `queue_body` resumes the stream.
        if (filled == 0) {
            state->would_block = true;
            return NGHTTP3_ERR_WOULDBLOCK;
        }
        return static_cast<nghttp3_ssize>(filled);
    }

    // Pops buffers that are fully acknowledged, only among those handed. With a front of 100 bytes
    // and 40 acknowledged, 150 new bytes pop it (60) and mark 90 bytes of the next buffer.
    static int on_h3_acked_stream_data(nghttp3_conn*, std::int64_t id, std::uint64_t length, void* user_data, void*)
    {
        auto* self = of(user_data);
        StreamState* state = self->stream(id);
        if (state == nullptr) {
            return 0;
        }
        while (length > 0 && !state->body.empty() && state->handed > 0) {
            const std::size_t left = state->body.front().size() - state->acked_in_front;
            if (length < left) {
                state->acked_in_front += length;
                return 0;
            }
            length -= left;
            state->body.pop_front();
            --state->handed;
            state->acked_in_front = 0;
        }
        return 0;
    }

    static int on_h3_stream_close(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

    static int on_h3_recv_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t length, void* user_data,
                               void*)
    {
        auto* self = of(user_data);
        if (StreamState* state = self->stream(id)) {
            state->response->data(std::string_view(reinterpret_cast<const char*>(data), length));
        } else {
            // Body bytes for a stream no reader holds are credited at once, so the connection
            // window is not lost.
            self->extend_credit(id, length); // nobody reads these: credit them at once
        }
        return 0;
    }

    // Bytes nghttp3 finished consuming later than they arrived are credited now.
    static int on_h3_deferred_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user_data, void*)
    {
        of(user_data)->extend_credit(id, consumed);
        return 0;
    }

    static int on_h3_begin_headers(nghttp3_conn*, std::int64_t id, void* user_data, void*)
    {
        if (StreamState* state = of(user_data)->stream(id)) {
            state->response->begin_block();
        }
        return 0;
    }

    static int on_h3_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                                 std::uint8_t, void* user_data, void*)
    {
        auto* self = of(user_data);
        StreamState* state = self->stream(id);
        if (state == nullptr) {
            return 0;
        }
        const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
        const bool kept = state->response->add_field(std::string_view(reinterpret_cast<const char*>(n.base), n.len),
                                                     std::string_view(reinterpret_cast<const char*>(v.base), v.len));
        // `add_field` refuses a field past the queue's cap.
        if (!kept) {
            // Past the cap the stream has failed; the server hears of it too.
            self->refuse_stream(id, *state, NGHTTP3_H3_EXCESSIVE_LOAD);
        }
        return 0;
    }

    // The end of a head or of trailers.
    static int on_h3_end_headers(nghttp3_conn*, std::int64_t id, int, void* user_data, void*)
    {
        if (StreamState* state = of(user_data)->stream(id)) {
            state->response->end_block();
        }
        return 0;
    }

    static int on_h3_end_stream(nghttp3_conn*, std::int64_t id, void* user_data, void*)
    {
        if (StreamState* state = of(user_data)->stream(id)) {
            state->response->end();
        }
        return 0;
    }

    static int on_h3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*)
    {
        auto* self = of(user_data);
        if (ngtcp2_conn_shutdown_stream_read(self->conn.get(), id, code) != 0) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // GOAWAY: the server will not process requests from `id` on. Those we sent fail at once (they
    // would otherwise wait out the open limit or the acknowledgement's time), later ones are
    // never sent. A notice of a graceful shutdown carries an id beyond every request.
    static int on_h3_shutdown(nghttp3_conn*, std::int64_t id, void* user_data)
    {
        auto* self = of(user_data);
        self->goaway_id = std::min(self->goaway_id, id);
        for (auto& [stream_id, state] : self->streams) {
            if (stream_id >= self->goaway_id) {
                state->response->fail_stream(Error("HTTP/3 request not processed: the server is going away (GOAWAY)"));
                self->refuse_stream(stream_id, *state, NGHTTP3_H3_REQUEST_CANCELLED);
            }
        }
        return 0;
    }

    // nghttp3 asks for our sending side of the stream to be reset with `code`.
    static int on_h3_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*)
    {
        auto* self = of(user_data);
        if (ngtcp2_conn_shutdown_stream_write(self->conn.get(), id, code) != 0) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }
};

// --- public faces ----------------------------------------------------------------------------

H3Connection::H3Connection(std::shared_ptr<QuicClientEndpoint> endpoint, std::string address, std::uint16_t port,
                           std::string server_name, HostLookup lookup)
    : state_(std::make_shared<H3ConnectionState>(std::move(endpoint), std::move(address), port, std::move(server_name),
                                                 std::move(lookup)))
{
}

// The captured shared_ptr keeps the state alive until `release` has run on the strand.
H3Connection::~H3Connection()
{
    asio::post(state_->strand, [state = state_, ticket = ReleaseTicket()] { state->release(); });
}

// Runs `connect` on the strand; the local copy keeps the state alive across the await.
asio::awaitable<Result<void>> H3Connection::connect()
{
    auto state = state_;
    auto connected = co_await await_on(state->strand, state->connect());
    co_return connected;
}

asio::awaitable<Result<std::unique_ptr<HttpStream>>> H3Connection::open_request(std::vector<HttpHeader> headers)
{
    // The operation runs on the connection's strand; `state` keeps the connection alive meanwhile.
    auto state = state_;
    auto opened = co_await await_on(state->strand, state->open(std::move(headers)));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    // The stream shares the state, so the connection state stays alive while any stream exists.
    co_return std::unique_ptr<HttpStream>(new H3Stream(state, *opened));
}

// Released on the strand; the captured pointer keeps the state alive until then.
H3Stream::~H3Stream()
{
    asio::post(state_->strand, [state = state_, id = id_, ticket = ReleaseTicket()] { state->release_stream(id); });
}

// Posted tasks on the strand run in posting order, so bytes go out in the order of `send` calls.
void H3Stream::send(std::string bytes)
{
    asio::post(state_->strand, [state = state_, id = id_, bytes = std::move(bytes)]() mutable {
        state->queue_body(id, std::move(bytes), false);
    });
}

// Posted after earlier `send` tasks, so the end comes after every byte queued before it.
void H3Stream::finish()
{
    asio::post(state_->strand, [state = state_, id = id_] { state->queue_body(id, {}, true); });
}

// The read itself runs on the strand; the local copy keeps the state alive across the await.
asio::awaitable<Result<HttpResponsePart>> H3Stream::next()
{
    auto state = state_;
    auto part = co_await await_on(state->strand, state->next_part(id_));
    co_return part;
}

} // namespace korvex
