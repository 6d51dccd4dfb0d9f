/*
 * Keeps one stream's response parts in a deque that the connection's callbacks fill and next()
 * drains, with one EventSignal waking a waiting reader after each change. Header fields collect in
 * block_ with a running byte count until end_block() turns them into a headers or trailers part.
 * add_field, end_block, data, end and fail_stream each return early once closed() holds, so
 * nothing follows an end, a failure or a release. Body bytes go back through credit_ when read,
 * when dropped after closing, or when release() discards them.
 */
#include "support/response_queue.hpp"

#include <utility>

namespace korvex {

namespace asio = boost::asio;

ResponseQueue::ResponseQueue(const asio::any_io_executor& executor, std::string protocol, Credit credit)
    : protocol_(std::move(protocol)), credit_(std::move(credit)), signal_(executor)
{
}

void ResponseQueue::begin_block()
{
    block_.clear();
    block_bytes_ = 0;
}

bool ResponseQueue::add_field(std::string_view name, std::string_view value)
{
    if (closed()) {
        return true;
    }
    // The field is counted before the check, so it is the field that crosses the cap that fails
    // the stream; fail_stream makes closed() true, which is why later calls return true and false
    // comes only once.
    block_bytes_ += name.size() + value.size() + HEADER_FIELD_OVERHEAD_BYTES;
    if (block_bytes_ > MAX_HEADER_BLOCK_BYTES) {
        fail_stream(Error(protocol_ + " response header block exceeds " + std::to_string(MAX_HEADER_BLOCK_BYTES) + " bytes"));
        return false;
    }
    block_.push_back({std::string(name), std::string(value)});
    return true;
}

void ResponseQueue::end_block()
{
    if (closed()) {
        return;
    }
    // Interim (1xx) heads are not the response's head.
    const bool interim = !block_.empty() && block_.front().name == ":status" && block_.front().value.starts_with("1");
    HttpResponsePart part;
    // The kind is chosen before head_seen_ changes: the first non-interim block becomes headers
    // and every later one trailers, while an interim block leaves head_seen_ false for the final
    // head.
    part.kind = head_seen_ ? HttpResponsePart::Kind::trailers : HttpResponsePart::Kind::headers;
    part.headers = std::move(block_);
    // Clears the moved-from block_ and its byte count, so the next block starts from zero.
    begin_block();
    if (!interim) {
        head_seen_ = true;
        queue(std::move(part));
    }
}

void ResponseQueue::data(std::string_view bytes)
{
    if (closed()) {
        // These bytes never enter parts_, so this is their only credit.
        credit_(bytes.size()); // nobody reads these
        return;
    }
    HttpResponsePart part;
    part.kind = HttpResponsePart::Kind::data;
    part.data.assign(bytes);
    queue(std::move(part));
}

void ResponseQueue::end()
{
    if (closed()) {
        return;
    }
    ended_ = true;
    // The default part stands for `end`.
    queue(HttpResponsePart{});
}

void ResponseQueue::fail_stream(Error error)
{
    if (closed()) {
        return;
    }
    // The error is kept apart from parts_, so next() returns it only after every part queued
    // before it has been read.
    error_ = std::move(error);
    // Swapping with an empty vector frees the capacity, which clear() would keep.
    std::vector<HttpHeader>().swap(block_); // a refused block's memory goes now
    block_bytes_ = 0;
    signal_.notify();
}

void ResponseQueue::release()
{
    // Header parts carry no credit, so only the bytes of unread data parts are returned here.
    released_ = true;
    for (const auto& part : parts_) {
        if (part.kind == HttpResponsePart::Kind::data) {
            credit_(part.data.size());
        }
    }
    parts_.clear();
    std::vector<HttpHeader>().swap(block_);
    signal_.notify();
}

void ResponseQueue::queue(HttpResponsePart part)
{
    parts_.push_back(std::move(part));
    signal_.notify();
}

asio::awaitable<Result<HttpResponsePart>> ResponseQueue::next()
{
    // A wake-up carries nothing, so every pass checks released_, then parts_, then error_, in that
    // order. A part is taken only before waiting, so a cancelled wait returns with parts_
    // untouched.
    for (;;) {
        if (released_) {
            co_return fail(protocol_ + " stream released");
        }
        if (!parts_.empty()) {
            HttpResponsePart part = std::move(parts_.front());
            parts_.pop_front();
            if (part.kind == HttpResponsePart::Kind::data) {
                // Body bytes are credited as they are read: a reader that keeps up never stalls the
                // stream, one that does not holds the server back.
                credit_(part.data.size());
            }
            co_return part;
        }
        if (error_) {
            co_return std::unexpected(*error_);
        }
        const bool awake = co_await signal_.wait();
        if (!awake) {
            co_return fail(protocol_ + " read cancelled");
        }
    }
}

} // namespace korvex
