/*
 * Runs an nghttp2-based HTTP/2 server over plain TCP on a loopback port. It answers gRPC requests
 * in the scripted way `mode` selects and records what the client sent. One background thread
 * accepts connections one at a time and serves each with a Connection until the client leaves or
 * the stop eventfd becomes readable. Connection feeds received bytes to an nghttp2 server session,
 * whose callbacks answer requests through respond, parse request bodies into gRPC messages and log
 * headers, stream ends and resets into Shared::records. Tests read those records through records,
 * saw and saw_prefix.
 */
#include "common/h2_test_peer.hpp"

#include "common/grpc_framing.hpp"
#include "common/h3_test_peer.hpp"
#include "common/test_support.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

namespace korvex::testing {

// mode and responses are set before the thread starts and only read afterwards; records is written
// while the test reads it, hence the mutex.
struct H2TestPeer::Shared {
    std::string mode;
    std::vector<std::string> responses;
    mutable std::mutex mutex;
    std::vector<std::string> records;

    void record(std::string line)
    {
        const std::lock_guard lock(mutex);
        records.push_back(std::move(line));
    }
};

namespace {

// nghttp2_nv only points into name and value, so callers pass strings that outlive the submit
// call, which is why the constants below and those in respond are static.
nghttp2_nv field(const std::string& name, const std::string& value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE)
{
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

const std::string STATUS = ":status", CONTENT_TYPE = "content-type", GRPC_STATUS = "grpc-status", GRPC_MESSAGE = "grpc-message";
const std::string S200 = "200", GRPC = "application/grpc", OK = "0";

// 900 fields of 120-byte values, never indexed: about 140 KB as a header list counts (name, value
// and 32 bytes each) and 115 KB on the wire, a HEADERS frame and seven CONTINUATION frames (as
// many as nghttp2 lets a block have).
void append_many_fields(std::vector<nghttp2_nv>& fields)
{
    static const std::string name = "x-pad", value(120, 'a');
    for (int i = 0; i < 900; ++i) {
        fields.push_back(field(name, value, NGHTTP2_NV_FLAG_NO_INDEX));
    }
}

struct Request {
    std::string received; // request body bytes not yet parsed into messages
    bool answer_after_message = false; // `responses` and trailers follow the first request message
    bool answered = false;
    // Framed response messages still to send; sent_of_front counts the bytes of the first one
    // already handed to nghttp2.
    std::deque<std::string> body;
    std::size_t sent_of_front = 0;
    // Once set and body is empty, read_body ends the DATA stream; until then an empty body defers
    // it.
    bool body_done = false;
    enum class Trailers { none, ok, huge } trailers = Trailers::none;
};

// One client connection, served on the peer's thread until the client goes or the peer stops.
class Connection {
public:
    Connection(int fd, H2TestPeer::Shared& shared) : fd_(fd), shared_(shared)
    {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // Raised to 1 MiB so the session sends the roughly 115 KB header blocks from
        // append_many_fields instead of refusing them.
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
        nghttp2_session_server_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        // Queues the server's SETTINGS frame, which the first flush in serve sends.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Connection() { nghttp2_session_del(session_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves until the client goes (true) or `stop` becomes readable (false).
    bool serve(int stop)
    {
        std::array<std::uint8_t, 16384> buffer{};
        for (;;) {
            // The connection is over once a flush fails or the session wants neither to read nor
            // to write.
            if (!flush() || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
                return true;
            }
            std::array<pollfd, 2> watch{{{fd_, POLLIN, 0}, {stop, POLLIN, 0}}};
            if (::poll(watch.data(), watch.size(), -1) < 0) {
                continue;
            }
            // The stop eventfd is never read, so once written it stays readable and ends both this
            // loop and the accept loop.
            if (watch[1].revents != 0) {
                return false;
            }
            const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (size <= 0 || nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(size)) < 0) {
                // Sends whatever the session has queued before the socket is closed.
                flush();
                return true;
            }
        }
    }

private:
    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    // Drains every frame the session has ready onto the socket, looping on short sends; false on a
    // session error or a failed send.
    bool flush()
    {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t size = nghttp2_session_mem_send(session_, &data);
            if (size < 0) {
                return false;
            }
            if (size == 0) {
                return true;
            }
            for (ssize_t sent = 0; sent < size;) {
                const ssize_t written = ::send(fd_, data + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL);
                if (written <= 0) {
                    return false;
                }
                sent += written;
            }
        }
    }

    // Called when a request's HEADERS arrive. trailers-only answers with a single HEADERS frame
    // carrying grpc-status 7. huge-head sends a head of about 140 KB. huge-head-then-body does so
    // once and afterwards behaves like trailers. interim sends a 103 first, and huge-trailers
    // sends all responses at once followed by huge trailers. trailers and interim answer after the
    // first request message. Any other mode sends only the head and leaves the body deferred, so
    // the stream stays open.
    void respond(std::int32_t id)
    {
        Request& request = requests_[id];
        const std::string& mode = shared_.mode;
        nghttp2_data_provider provider{};
        provider.read_callback = read_body;
        std::vector<nghttp2_nv> head{field(STATUS, S200), field(CONTENT_TYPE, GRPC)};
        if (mode == "trailers-only") {
            static const std::string seven = "7", denied = "denied";
            head.push_back(field(GRPC_STATUS, seven));
            head.push_back(field(GRPC_MESSAGE, denied));
            nghttp2_submit_response(session_, id, head.data(), head.size(), nullptr);
            return;
        }
        if (mode == "huge-head" || (mode == "huge-head-then-body" && !refused_one_)) {
            if (mode == "huge-head-then-body") {
                // The first request gets the huge head followed by all responses and an end of
                // stream without trailers; later requests take the trailers path below.
                refused_one_ = true;
                queue_responses(request);
                request.body_done = true;
            }
            append_many_fields(head);
            nghttp2_submit_response(session_, id, head.data(), head.size(), &provider);
            return;
        }
        if (mode == "interim") {
            static const std::string s103 = "103", link = "link", preload = "</style.css>; rel=preload";
            const std::array<nghttp2_nv, 2> interim{field(STATUS, s103), field(link, preload)};
            nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, interim.data(), interim.size(), nullptr);
        }
        if (mode == "huge-trailers") {
            queue_responses(request);
            request.body_done = true;
            request.trailers = Request::Trailers::huge;
        }
        // For these modes the body starts deferred; on_data_chunk_recv queues the responses and OK
        // trailers once the first request message is complete.
        request.answer_after_message = mode == "trailers" || mode == "interim" || mode == "huge-head-then-body";
        nghttp2_submit_response(session_, id, head.data(), head.size(), &provider);
    }

    void queue_responses(Request& request) const
    {
        for (const auto& response : shared_.responses) {
            request.body.push_back(grpc_message(response));
        }
    }

    // nghttp2 calls this to fill DATA frames, and queued messages are copied across as many calls
    // as needed. With length 16384 and one 20000-byte message, the first call copies 16384 bytes
    // and the second the remaining 3616. With nothing to send yet it returns NGHTTP2_ERR_DEFERRED
    // until nghttp2_session_resume_data.
    static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user_data)
    {
        Request& request = of(user_data).requests_[id];
        std::size_t filled = 0;
        while (filled < length && !request.body.empty()) {
            const std::string& front = request.body.front();
            const std::size_t taken = std::min(length - filled, front.size() - request.sent_of_front);
            std::memcpy(buffer + filled, front.data() + request.sent_of_front, taken);
            filled += taken;
            request.sent_of_front += taken;
            if (request.sent_of_front == front.size()) {
                request.body.pop_front();
                request.sent_of_front = 0;
            }
        }
        if (request.body.empty() && request.body_done) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (request.trailers != Request::Trailers::none) {
                std::vector<nghttp2_nv> trailers{field(GRPC_STATUS, OK)};
                if (request.trailers == Request::Trailers::huge) {
                    append_many_fields(trailers);
                }
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                nghttp2_submit_trailer(session, id, trailers.data(), trailers.size());
            }
            return static_cast<ssize_t>(filled);
        }
        return filled == 0 ? static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED) : static_cast<ssize_t>(filled);
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data)
    {
        Connection& self = of(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self.respond(frame->hd.stream_id);
        }
        // Every stream the client ends, with END_STREAM on HEADERS or DATA, is recorded as "end
        // fin".
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            self.shared_.record("end fin");
        }
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self.shared_.record("end reset");
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data)
    {
        // Logged for every header field received, request and trailers alike, as "header name:
        // value".
        of(user_data).shared_.record("header " + std::string(reinterpret_cast<const char*>(name), name_length) + ": " +
                                     std::string(reinterpret_cast<const char*>(value), value_length));
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t length, void* user_data)
    {
        Connection& self = of(user_data);
        Request& request = self.requests_[id];
        request.received.append(reinterpret_cast<const char*>(data), length);
        // Parses each complete gRPC message from the buffered body: bytes 1 to 4 hold the
        // big-endian length, and byte 0 is not looked at. For a prefix 00 00 00 00 03 the message
        // needs 8 buffered bytes; a partial message waits for more chunks.
        while (request.received.size() >= 5) {
            std::uint32_t size = 0;
            for (int i = 1; i < 5; ++i) {
                size = (size << 8) | static_cast<std::uint8_t>(request.received[static_cast<std::size_t>(i)]);
            }
            if (request.received.size() < 5 + size) {
                break;
            }
            self.shared_.record("message " + hex_of(request.received.substr(5, size)));
            request.received.erase(0, 5 + size);
            if (request.answer_after_message && !request.answered) {
                request.answered = true;
                self.queue_responses(request);
                request.body_done = true;
                request.trailers = Request::Trailers::ok;
                // Wakes the deferred read_body so the queued responses and trailers are sent.
                nghttp2_session_resume_data(session, id);
            }
        }
        return 0;
    }

    int fd_;
    H2TestPeer::Shared& shared_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Request> requests_;
    bool refused_one_ = false; // "huge-head-then-body" has answered its first request
};

} // namespace

H2TestPeer::H2TestPeer(const std::vector<std::string>& responses, std::string_view mode) : shared_(std::make_shared<Shared>())
{
    shared_->mode = mode;
    shared_->responses = responses;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (listener_ < 0 || stop_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        throw std::runtime_error("the HTTP/2 test peer cannot listen: " + std::string(std::strerror(errno)));
    }
    port_ = ntohs(local.sin_port);
    // One connection at a time: the next accept happens only after serve returns, and other
    // clients wait in the listen backlog.
    thread_ = std::thread([shared = shared_, listener = listener_, stop = stop_] {
        for (;;) {
            std::array<pollfd, 2> watch{{{listener, POLLIN, 0}, {stop, POLLIN, 0}}};
            if (::poll(watch.data(), watch.size(), -1) < 0) {
                continue;
            }
            if (watch[1].revents != 0) {
                return;
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            bool go_on = true;
            {
                // Scoped so the nghttp2 session is deleted before the socket is closed.
                Connection connection(fd, *shared);
                go_on = connection.serve(stop);
            }
            ::close(fd);
            if (!go_on) {
                return;
            }
        }
    });
}

H2TestPeer::~H2TestPeer()
{
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
}

std::vector<std::string> H2TestPeer::records() const
{
    const std::lock_guard lock(shared_->mutex);
    return shared_->records;
}

bool H2TestPeer::saw(std::string_view line) const
{
    return eventually([&] {
        const auto lines = records();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
}

bool H2TestPeer::saw_prefix(std::string_view prefix) const
{
    return eventually([&] {
        const auto lines = records();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    });
}

} // namespace korvex::testing
