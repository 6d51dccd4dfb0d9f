/*
 * Runs HTTP requests on libcurl's multi interface, driven by Asio. Curl's socket and timer
 * callbacks become waits on a strand. Each request is a Transfer that reports its response head
 * and its completion as two events on a small channel. `send` checks the URL, builds the easy
 * handle, posts `start` to the strand and awaits the first event. The CurlResponse it returns
 * awaits the second event when its body is read. An AbandonGuard posts `abandon` to the strand
 * when the awaiting side gives up, so the transfer then leaves the multi handle on the strand.
 * ClientState owns the multi handle, the socket watches and the active transfers; requests and
 * responses hold it by shared_ptr, and timer and socket waits hold it by weak_ptr.
 */
#include "support/http_client.hpp"

#include "support/url_credentials.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <strings.h>
#include <unistd.h>

namespace korvex {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// curl_global_init runs once per process. Every later call returns that first result, so a failure
// there fails every client created afterwards.
CURLcode init_curl_once()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// The standard reason phrase of a status, as error messages show it.
std::string_view reason_phrase(long status)
{
    // Used only by error_for_status; codes not listed get the placeholder text.
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

// Decides whether `url` is an absolute http(s) URL with a host, without guessing a scheme the
// way curl would for "localhost:8765"; gives the URL as curl will send it.
Result<std::string> usable_url(const std::string& url)
{
    auto fails = [&](std::string detail) {
        return Error(std::move(detail)).context("unusable request URL (" + url_without_credentials(url) + ")");
    };
    // An empty URL is refused before curl parses anything.
    if (url.empty()) {
        return std::unexpected(fails("empty URL"));
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) {
        return std::unexpected(fails("out of memory"));
    }
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        // A parse failure on text without "://" is reported as "not an absolute URL" instead of in
        // curl's own words.
        const bool has_scheme = url.find("://") != std::string::npos;
        return std::unexpected(fails(has_scheme ? curl_url_strerror(rc) : "not an absolute URL"));
    }
    // Reads one part of the parsed URL. A missing part or a failed read gives an empty string,
    // which the checks below treat as absent.
    auto part = [&](CURLUPart which) {
        char* text = nullptr;
        std::string value;
        if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) {
            value = text;
        }
        curl_free(text);
        return value;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
        return std::unexpected(fails("URL scheme is not http or https: " + scheme));
    }
    if (part(CURLUPART_HOST).empty()) {
        return std::unexpected(fails("URL has no host"));
    }
    // This is the URL curl rebuilds from the parsed parts; the transfer uses it and error messages
    // show it.
    std::string normalised = part(CURLUPART_URL);
    if (normalised.empty()) {
        return std::unexpected(fails("URL cannot be formed"));
    }
    return normalised;
}

// curl's handles, owned.
struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// Sets options one after the other and keeps the first refusal: an option this libcurl does not
// take would otherwise leave the request silently other than asked.
class EasyOptions {
public:
    explicit EasyOptions(CURL* easy) : easy_(easy) {}
    // Once an option is refused, later set calls do nothing, so result() reports the first
    // refusal.
    template <class Value> EasyOptions& set(CURLoption option, Value value)
    {
        if (result_ == CURLE_OK) {
            result_ = curl_easy_setopt(easy_, option, value);
        }
        return *this;
    }
    Result<void> result() const
    {
        if (result_ != CURLE_OK) {
            return fail(std::string("set a request option: ") + curl_easy_strerror(result_));
        }
        return {};
    }

private:
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
};

// A transfer sends at most one `head` and one `done` event, so a channel of capacity 2 has room
// for both and the try_send calls in curl's callbacks never wait.
enum class Event { head, done };
using EventChannel = asio::experimental::concurrent_channel<void(error_code, Event)>;

// One request: its easy handle and what arrives for it. Touched by curl's callbacks on the
// client's strand; the awaiting side reads it only after the matching event has been received.
struct Transfer {
    explicit Transfer(const asio::any_io_executor& executor) : events(executor, 2) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    EasyHandle easy;
    HeaderList headers;
    // Kept for error messages and for HttpResponse::url.
    std::string url;
    // CURLOPT_POSTFIELDS points into this string without copying it, so the body must live as long
    // as the easy handle.
    std::string request_body;
    // Curl writes its detailed message here when a transfer fails; an empty buffer falls back to
    // curl_easy_strerror.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    // Written on the strand, published by the events.
    long status = 0;
    bool head_seen = false;
    std::string body;
    bool too_large = false; // the body passed MAX_RESPONSE_BODY_BYTES
    CURLcode result = CURLE_OK;
    std::string error_text;

    // On the strand only.
    bool in_multi = false;
    bool abandoned = false;

    EventChannel events;
};

// Curl calls this once per header line. The blank line that ends a head is the moment the status
// is final.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (!transfer->head_seen && (line == "\r\n" || line == "\n")) {
        long status = 0;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // An interim 1xx head is followed by the real one.
        if (status >= 200 || status == 0) {
            transfer->status = status;
            transfer->head_seen = true;
            transfer->events.try_send(error_code{}, Event::head);
        }
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // The check is written as the limit minus the current size, so the sum cannot overflow. For
    // example, with 10 bytes of room left, a 16-byte chunk sets too_large and nothing is appended.
    if (length > MAX_RESPONSE_BODY_BYTES - transfer->body.size()) {
        transfer->too_large = true;
        return 0; // anything but `length` stops the transfer
    }
    transfer->body.append(data, length);
    return length;
}

// Appends one "Name: value" line to the transfer's header list; false when out of memory.
bool add_header(Transfer& transfer, const char* line)
{
    // curl_slist_append returns the head of the list, which is the same list when one already
    // exists, or null on failure with the old list left intact.
    curl_slist* const grown = curl_slist_append(transfer.headers.get(), line);
    if (grown == nullptr) {
        return false;
    }
    (void)transfer.headers.release(); // `grown` is the same list, now one longer
    // The release above stops unique_ptr from freeing the list it now holds again.
    transfer.headers.reset(grown);
    return true;
}

// A socket curl asked us to watch, wrapped for the reactor without taking it over.
struct SocketWatch {
    SocketWatch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : descriptor(strand, fd) {}
    asio::posix::stream_descriptor descriptor;
    // `wanted` is curl's CURL_POLL mask. The `reading` and `writing` flags keep each direction to
    // one pending wait. `removed` marks a watch that curl has dropped.
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

// The client's shared state: the multi handle, its sockets and timer, and the transfers in it.
// In-flight operations and responses hold it, so it outlives every transfer that uses it.
class ClientState : public std::enable_shared_from_this<ClientState> {
public:
    ClientState(asio::any_io_executor executor, std::chrono::milliseconds timeout)
        : strand_(asio::make_strand(executor)), timer_(strand_), total_timeout_(timeout)
    {
    }

    // Every transfer leaves the multi handle before the handle is cleaned up. Each remaining watch
    // then gives its descriptor back without closing it, because the sockets are curl's.
    ~ClientState()
    {
        if (multi_ == nullptr) {
            return;
        }
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_.get(), easy);
            transfer->easy.reset();
        }
        active_.clear();
        multi_.reset();
        for (auto& [fd, watch] : watches_) {
            forget(*watch);
        }
    }

    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    Result<void> init()
    {
        multi_.reset(curl_multi_init());
        if (multi_ == nullptr) {
            return fail("curl_multi_init failed");
        }
        // The callbacks get `this` as their user pointer; curl calls them from inside calls this
        // object makes into the multi handle.
        CURLMcode rc = curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &ClientState::on_socket);
        if (rc == CURLM_OK) {
            rc = curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
        }
        if (rc == CURLM_OK) {
            rc = curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &ClientState::on_timer);
        }
        if (rc == CURLM_OK) {
            rc = curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
        }
        if (rc != CURLM_OK) {
            return fail(std::string("set up the transfer driver: ") + curl_multi_strerror(rc));
        }
        return {};
    }

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    // Builds the easy handle for a request whose URL has been checked.
    Result<std::shared_ptr<Transfer>> prepare(HttpRequest& request, std::string url)
    {
        // The channel runs on the strand, where curl's callbacks send to it.
        auto transfer = std::make_shared<Transfer>(strand_);
        transfer->url = std::move(url);
        // Takes over the caller's response_storage string and empties it before use.
        transfer->body = std::move(request.response_storage);
        transfer->body.clear();
        transfer->easy.reset(curl_easy_init());
        if (transfer->easy == nullptr) {
            return fail("curl_easy_init failed");
        }
        bool has_content_type = false;
        for (const std::string& header : request.headers) {
            // Compares the first 13 characters without regard to case, so "Content-Type:
            // text/plain" counts and stops the empty Content-Type header from being added below.
            if (header.size() >= 13 && strncasecmp(header.c_str(), "content-type:", 13) == 0) {
                has_content_type = true;
            }
            if (!add_header(*transfer, header.c_str())) {
                return fail("add a request header: out of memory");
            }
        }
        EasyOptions options(transfer->easy.get());
        // CURLOPT_PRIVATE and the callback data all point at the Transfer; active_ keeps it alive
        // while the handle is in the multi handle.
        options.set(CURLOPT_URL, transfer->url.c_str())
            .set(CURLOPT_PROTOCOLS_STR, "http,https")
            .set(CURLOPT_NOSIGNAL, 1L)
            .set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count()))
            .set(CURLOPT_ERRORBUFFER, transfer->error_buffer.data())
            .set(CURLOPT_PRIVATE, transfer.get())
            .set(CURLOPT_HEADERFUNCTION, &on_header)
            .set(CURLOPT_HEADERDATA, transfer.get())
            .set(CURLOPT_WRITEFUNCTION, &on_body)
            .set(CURLOPT_WRITEDATA, transfer.get())
            // Our head detection must not mistake a proxy's CONNECT answer for the response.
            .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
            .set(CURLOPT_CLOSESOCKETFUNCTION, &ClientState::on_close_socket)
            .set(CURLOPT_CLOSESOCKETDATA, this);

        const std::string& method = request.method;
        if (!request.body && method == "POST") {
            request.body.emplace(); // an empty body, with its length, rather than none
        }
        if (request.body) {
            transfer->request_body = std::move(*request.body);
            options.set(CURLOPT_POSTFIELDS, transfer->request_body.data())
                .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
            // POSTFIELDS alone makes curl send POST, so any other method with a body, such as PUT,
            // is named explicitly.
            if (method != "POST") {
                options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
            }
            // The body goes as is: no form content type unless the caller names one.
            if (!has_content_type && !add_header(*transfer, "Content-Type:")) {
                return fail("add a request header: out of memory");
            }
        } else if (method == "HEAD") {
            // A HEAD request without a body tells curl that no response body will follow.
            options.set(CURLOPT_NOBODY, 1L);
        } else if (method != "GET") {
            options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // With no headers at all the list stays null, and curl's default headers are left
        // unchanged.
        if (transfer->headers != nullptr) {
            options.set(CURLOPT_HTTPHEADER, transfer->headers.get());
        }
        // A refused option fails the request before it ever reaches the multi handle.
        if (Result<void> set = options.result(); !set) {
            return std::unexpected(std::move(set.error()));
        }
        return transfer;
    }

    // On the strand: hands the transfer to the multi handle unless it was abandoned first.
    void start(const std::shared_ptr<Transfer>& transfer)
    {
        // A transfer abandoned before this posted call ran is never added to the multi handle.
        if (transfer->abandoned) {
            return;
        }
        const CURLMcode rc = curl_multi_add_handle(multi_.get(), transfer->easy.get());
        // A failed add is reported as a `done` event with CURLE_FAILED_INIT, so `send` treats it
        // as an ordinary failed transfer.
        if (rc != CURLM_OK) {
            transfer->result = CURLE_FAILED_INIT;
            transfer->error_text = curl_multi_strerror(rc);
            transfer->events.try_send(error_code{}, Event::done);
            return;
        }
        transfer->in_multi = true;
        // Keyed by the easy handle, which is how curl's completion messages name the transfer.
        active_.emplace(transfer->easy.get(), transfer);
    }

    // On the strand: takes an unfinished transfer out of the multi handle.
    void abandon(const std::shared_ptr<Transfer>& transfer)
    {
        transfer->abandoned = true;
        if (transfer->in_multi) {
            detach(*transfer);
        }
    }

private:
    void detach(Transfer& transfer)
    {
        // The handle leaves the multi handle first, so curl drives it no more, before the easy
        // handle is freed.
        curl_multi_remove_handle(multi_.get(), transfer.easy.get());
        transfer.in_multi = false;
        CURL* const easy = transfer.easy.get();
        transfer.easy.reset();
        active_.erase(easy); // may release the transfer: last
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*)
    {
        auto* self = static_cast<ClientState*>(user);
        // CURL_POLL_REMOVE drops the watch. Any other value records which directions are wanted
        // and arms waits for them.
        if (what == CURL_POLL_REMOVE) {
            self->unwatch(fd);
            return 0;
        }
        auto found = self->watches_.find(fd);
        if (found == self->watches_.end()) {
            // The first mention of a socket creates its watch, bound to the strand.
            auto watch = std::make_shared<SocketWatch>(self->strand_, fd);
            found = self->watches_.emplace(fd, std::move(watch)).first;
        }
        found->second->wanted = what;
        self->arm(found->second);
        return 0;
    }

    static int on_close_socket(void* user, curl_socket_t fd)
    {
        // Release our wrapper before the number can be reused.
        static_cast<ClientState*>(user)->unwatch(fd);
        return ::close(fd);
    }

    static int on_timer(CURLM*, long timeout_ms, void* user)
    {
        auto* self = static_cast<ClientState*>(user);
        // A negative value means curl wants no timer at all.
        if (timeout_ms < 0) {
            self->timer_.cancel();
            return 0;
        }
        // Setting a new expiry cancels any pending wait, whose handler then sees an error and
        // returns. For example, a value of 0 ms fires at once and runs a timeout action.
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        // The handler holds only a weak pointer, so a pending timer does not keep the client
        // alive.
        self->timer_.async_wait([weak = self->weak_from_this()](error_code ec) {
            if (ec) {
                return;
            }
            if (auto state = weak.lock()) {
                state->act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }

    void unwatch(curl_socket_t fd)
    {
        auto found = watches_.find(fd);
        if (found == watches_.end()) {
            return;
        }
        // The watch is marked removed before it leaves the map, so its pending handlers, which
        // still hold it, return without acting.
        forget(*found->second);
        watches_.erase(found);
    }

    static void forget(SocketWatch& watch)
    {
        watch.removed = true;
        // Cancels the waits and gives the descriptor back to curl, which closes it.
        watch.descriptor.release();
    }

    void arm(const std::shared_ptr<SocketWatch>& watch)
    {
        // Each direction gets at most one wait at a time. Its handler clears the flag and then
        // goes through `ready`, which arms again.
        if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                         [weak = weak_from_this(), watch](error_code ec) {
                                             watch->reading = false;
                                             ready(weak, watch, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                                         });
        }
        if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                         [weak = weak_from_this(), watch](error_code ec) {
                                             watch->writing = false;
                                             ready(weak, watch, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                         });
        }
    }

    static void ready(const std::weak_ptr<ClientState>& weak, const std::shared_ptr<SocketWatch>& watch, error_code ec,
                      int direction, int select)
    {
        // Waits end early only when the socket is released or the client is gone.
        if (watch->removed || ec == asio::error::operation_aborted) {
            return;
        }
        auto state = weak.lock();
        if (!state) {
            return;
        }
        // Curl may have changed the wanted mask while the wait was pending; a direction it no
        // longer wants is dropped.
        if ((watch->wanted & direction) == 0) {
            return;
        }
        const curl_socket_t fd = watch->descriptor.native_handle();
        // Any wait error other than an abort reaches curl as CURL_CSELECT_ERR.
        state->act(fd, ec ? CURL_CSELECT_ERR : select);
        // `act` may have made curl release this socket, so only a watch that is still held is
        // armed again.
        if (!watch->removed) {
            state->arm(watch);
        }
    }

    void act(curl_socket_t fd, int select)
    {
        int running = 0;
        // The running count is not used; finished transfers are found through the message queue.
        curl_multi_socket_action(multi_.get(), fd, select, &running);
        collect_finished();
    }

    void collect_finished()
    {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            const auto found = active_.find(message->easy_handle);
            // Messages for handles that are not in active_ are skipped.
            if (found == active_.end()) {
                continue;
            }
            const std::shared_ptr<Transfer> transfer = found->second;
            transfer->result = message->data.result;
            // An overrun takes precedence over curl's own error, which is a write error caused by
            // on_body returning 0. For example, a limit of 10485760 would read "10 MiB (10485760
            // bytes)".
            if (transfer->too_large) {
                transfer->error_text = "response body exceeds the limit of " +
                                       std::to_string(MAX_RESPONSE_BODY_BYTES / (1024 * 1024)) + " MiB (" +
                                       std::to_string(MAX_RESPONSE_BODY_BYTES) + " bytes)";
            } else if (transfer->result != CURLE_OK) {
                // curl's text may quote a URL, a proxy's from the environment among them.
                transfer->error_text = text_without_url_credentials(transfer->error_buffer[0] != '\0'
                                                                        ? std::string_view(transfer->error_buffer.data())
                                                                        : std::string_view(curl_easy_strerror(transfer->result)));
            }
            // With no head seen, for example after a refused connection, the status is whatever
            // curl recorded for the handle.
            if (!transfer->head_seen) {
                curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &transfer->status);
            }
            // Detaching before the `done` event takes the transfer out of active_; the local
            // shared_ptr keeps it alive for the send.
            detach(*transfer);
            transfer->events.try_send(error_code{}, Event::done);
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::chrono::milliseconds total_timeout_;
    MultiHandle multi_;
    std::map<curl_socket_t, std::shared_ptr<SocketWatch>> watches_;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// Takes an unfinished transfer out of the client, on its strand, unless released.
class AbandonGuard {
public:
    AbandonGuard(std::shared_ptr<ClientState> state, std::shared_ptr<Transfer> transfer)
        : state_(std::move(state)), transfer_(std::move(transfer))
    {
    }
    // Firing on destruction means a coroutine destroyed while it awaits still posts `abandon`.
    ~AbandonGuard() { fire(); }
    // A moved-from guard has an empty transfer_, so its destructor does nothing.
    AbandonGuard(AbandonGuard&& other) noexcept = default;
    AbandonGuard& operator=(AbandonGuard&&) = delete;
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;

    void release() { transfer_.reset(); }
    void fire()
    {
        if (!transfer_) {
            return;
        }
        // Running `abandon` on the strand keeps it in order with curl's callbacks. The lambda owns
        // both pointers, so the state and the transfer live until it has run.
        asio::post(state_->strand(), [state = state_, transfer = std::move(transfer_)] { state->abandon(transfer); });
        transfer_.reset();
    }

private:
    std::shared_ptr<ClientState> state_;
    std::shared_ptr<Transfer> transfer_;
};

// Error texts show URLs without their user name and password.
Error send_error(const std::string& url, std::string detail)
{
    return Error(std::move(detail)).context("error sending request for url (" + url_without_credentials(url) + ")");
}

Error body_error(const std::string& url, std::string detail)
{
    return Error(std::move(detail)).context("error reading response body from url (" + url_without_credentials(url) + ")");
}

class CurlResponse final : public HttpResponse {
public:
    CurlResponse(std::shared_ptr<ClientState> state, std::shared_ptr<Transfer> transfer, bool done)
        : transfer_(transfer), guard_(std::move(state), std::move(transfer)), done_(done)
    {
        // A response built after `done` owns a finished transfer, so there is nothing left to
        // abandon.
        if (done_) {
            guard_.release();
        }
    }

    long status() const override { return transfer_->status; }
    const std::string& url() const override { return transfer_->url; }

    asio::awaitable<Result<std::string>> body() override
    {
        if (!done_) {
            // Only the end of the transfer can follow its head.
            auto [ec, event] = co_await transfer_->events.async_receive(asio::as_tuple(asio::use_awaitable));
            (void)event;
            done_ = true;
            // A cancelled wait takes the transfer out of the client. From then on this response
            // keeps reporting cancellation rather than waiting again.
            if (ec) {
                guard_.fire();
                cancelled_ = true;
            } else {
                guard_.release();
            }
        }
        if (cancelled_) {
            co_return std::unexpected(body_error(transfer_->url, "request cancelled"));
        }
        // Covers both curl's failures and a body over the limit, whose text collect_finished has
        // set.
        if (transfer_->result != CURLE_OK) {
            co_return std::unexpected(body_error(transfer_->url, transfer_->error_text));
        }
        co_return std::move(transfer_->body);
    }

private:
    std::shared_ptr<Transfer> transfer_;
    AbandonGuard guard_;
    bool done_;
    bool cancelled_ = false;
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

    asio::awaitable<Result<std::unique_ptr<HttpResponse>>> send(HttpRequest request) override
    {
        // The local copy keeps the state alive across the awaits below, even if the client goes
        // away in the meantime.
        std::shared_ptr<ClientState> state = state_;
        Result<std::string> url = usable_url(request.url);
        if (!url) {
            co_return std::unexpected(std::move(url.error()));
        }
        // The checked URL goes into the message, because the method is refused before any transfer
        // exists.
        if (request.method.empty()) {
            co_return std::unexpected(send_error(*url, "empty request method"));
        }
        Result<std::shared_ptr<Transfer>> prepared = state->prepare(request, std::move(*url));
        if (!prepared) {
            // The checked URL was moved into `prepare`, so the caller's text is shown here, with
            // its credentials removed.
            co_return std::unexpected(send_error(request.url, prepared.error().message()));
        }
        std::shared_ptr<Transfer> transfer = std::move(*prepared);
        // From here on, any exit without release, including cancellation at the await below, posts
        // `abandon` for this transfer.
        AbandonGuard guard(state, transfer);
        asio::post(state->strand(), [state, transfer] { state->start(transfer); });

        // The first event is `head` once a final head has arrived, or `done` when the transfer
        // ended first, for example after a failed connection.
        auto [ec, event] = co_await transfer->events.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::unexpected(send_error(transfer->url, "request cancelled"));
        }
        // A transfer already finished is out of the multi handle, so the guard has nothing to
        // abandon.
        if (event == Event::done && transfer->result != CURLE_OK) {
            guard.release();
            co_return std::unexpected(send_error(transfer->url, transfer->error_text));
        }
        guard.release();
        // `event == Event::done` tells the response that its body is already complete and that
        // `body` need not wait.
        co_return std::make_unique<CurlResponse>(std::move(state), std::move(transfer), event == Event::done);
    }

private:
    std::shared_ptr<ClientState> state_;
};

} // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor, std::chrono::milliseconds total_timeout)
{
    if (const CURLcode rc = init_curl_once(); rc != CURLE_OK) {
        return std::unexpected(Error(curl_easy_strerror(rc)).context("initialise libcurl"));
    }
    auto state = std::make_shared<ClientState>(std::move(executor), total_timeout);
    // A client whose transfer driver cannot be set up is dropped here, before any request is made.
    if (Result<void> ready = state->init(); !ready) {
        return std::unexpected(std::move(ready.error()));
    }
    return std::make_shared<CurlClient>(std::move(state));
}

Result<void> HttpResponse::error_for_status() const
{
    const long code = status();
    // Only statuses 400 to 599 count as errors. For example, 404 gives "HTTP status client error
    // (404 Not Found) for url (...)" and 503 gives a "server" error.
    if (code < 400 || code > 599) {
        return {};
    }
    const char* kind = code < 500 ? "client" : "server";
    return fail(std::string("HTTP status ") + kind + " error (" + std::to_string(code) + " " + std::string(reason_phrase(code)) +
                ") for url (" + url_without_credentials(url()) + ")");
}

} // namespace korvex
