#include "support/grpc_h2_client.hpp"

#include "support/foreign_completion.hpp"
#include "support/url.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace korvex {

namespace asio = boost::asio;

namespace {

// grpc++ 1.51 runs the callbacks of every channel on one process-wide queue with 2 to 16 threads
// of its own, made when the first channel needs it and torn down, its threads joined, when the
// last channel goes. The companion makes a channel per reply: each reply would make and join those
// threads, and the join (the threads poll with a one-second time-out) would block whichever thread
// let the last channel go, an Asio thread or one of the queue's own. So one idle channel holds the
// queue for the life of the process. It makes a single call, expired at once, to an address that
// does not exist: a channel takes its share of the queue with its first call.
void hold_callback_queue()
{
    struct Anchor {
        std::shared_ptr<grpc::Channel> channel;
        grpc::ClientContext context;
        grpc::ByteBuffer request;
        grpc::ByteBuffer response;
    };
    // Never destroyed: the queue must stay until the very end of the process.
    static Anchor* const anchor = [] {
        auto* made = new Anchor;
        made->channel = grpc::CreateChannel("unix:/nonexistent/korvex-grpc-anchor", grpc::InsecureChannelCredentials());
        made->context.set_deadline(std::chrono::system_clock::now());
        grpc::Slice nothing{std::string()};
        made->request = grpc::ByteBuffer(&nothing, 1);
        grpc::GenericStub stub(made->channel);
        stub.UnaryCall(&made->context, "/korvex.Anchor/Hold", grpc::StubOptions(), &made->request, &made->response,
                       [](grpc::Status) {});
        return made;
    }();
    (void)anchor;
}

GrpcStatus status_of(const grpc::Status& status)
{
    return GrpcStatus{.code = grpc_code_from_number(static_cast<std::uint32_t>(status.error_code())),
                      .message = status.error_message()};
}

std::string bytes_of(const grpc::ByteBuffer& buffer)
{
    std::string out;
    std::vector<grpc::Slice> slices;
    if (buffer.Valid() && buffer.Dump(&slices).ok()) {
        out.reserve(buffer.Length());
        for (const grpc::Slice& slice : slices) {
            out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
    }
    return out;
}

// One outcome of grpc++ (an operation's `ok`) meeting its awaiting coroutine: whichever comes
// second delivers it.
struct Event {
    std::optional<bool> result;
    std::optional<ForeignCompletion<bool>> waiter;
};

} // namespace

namespace {

// One connection attempt being watched.
struct ConnectWatch {
    std::shared_ptr<grpc::Channel> channel;
    std::string target;
    std::shared_ptr<std::atomic<bool>> cancelled;
    ForeignCompletion<void> completion;
};

// grpc++ tells of a channel's state changes only through a completion queue: one queue, served by
// one thread of ours for the life of the process, watches every connection attempt.
class ConnectWatcher {
public:
    // Completes the watch once the channel is ready, has failed or the wait was cancelled (seen
    // within a tenth of a second); asks grpc++ to connect on every turn, as its WaitForConnected does.
    static void watch(ConnectWatch* watch)
    {
        // Never destroyed: its thread serves the queue until the end of the process.
        static ConnectWatcher* const watcher = new ConnectWatcher;
        watcher->step(watch);
    }

private:
    ConnectWatcher()
    {
        std::thread([this] {
            void* tag = nullptr;
            bool ok = false;
            while (queue_.Next(&tag, &ok)) {
                step(static_cast<ConnectWatch*>(tag));
            }
        }).detach();
    }

    void step(ConnectWatch* watch)
    {
        const grpc_connectivity_state state = watch->channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
            finish(watch, Result<void>());
        } else if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
            finish(watch, fail("could not connect to " + watch->target));
        } else if (state == GRPC_CHANNEL_SHUTDOWN) {
            finish(watch, fail("the gRPC channel to " + watch->target + " was shut down"));
        } else if (watch->cancelled->load()) {
            finish(watch, fail("connecting to " + watch->target + " was cancelled"));
        } else {
            watch->channel->NotifyOnStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(100), &queue_,
                                                watch);
        }
    }

    static void finish(ConnectWatch* watch, Result<void> outcome)
    {
        std::unique_ptr<ConnectWatch> done(watch);
        done->completion.complete(std::move(outcome));
    }

    grpc::CompletionQueue queue_;
};

} // namespace

struct GrpcH2Channel::Impl {
    std::shared_ptr<grpc::Channel> channel;
};

struct GrpcH2Call::Core final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
    std::shared_ptr<grpc::Channel> channel; // first: it outlives everything else of the call
    grpc::ClientContext context;
    std::shared_ptr<Core> self;

    std::mutex lock;
    bool held = false;
    Event head;
    Event read_done;
    Event write_done;
    Event done;
    std::optional<GrpcStatus> status; // from OnDone
    bool stream_over = false; // no more messages to read
    grpc::ByteBuffer in;
    grpc::ByteBuffer out;

    void fire(Event& event, bool ok)
    {
        std::optional<ForeignCompletion<bool>> waiter;
        {
            std::lock_guard guard(lock);
            if (event.waiter) {
                waiter = std::move(event.waiter);
                event.waiter.reset();
            } else {
                event.result = ok;
            }
        }
        if (waiter) {
            waiter->complete(ok);
        }
    }

    void OnReadInitialMetadataDone(bool ok) override { fire(head, ok); }
    void OnReadDone(bool ok) override { fire(read_done, ok); }
    void OnWriteDone(bool ok) override { fire(write_done, ok); }
    void OnWritesDoneDone(bool ok) override { fire(write_done, ok); }
    void OnDone(const grpc::Status& result) override
    {
        {
            std::lock_guard guard(lock);
            status = status_of(result);
        }
        fire(done, true);
        // The last callback: grpc++ is done with this object.
        auto last = std::move(self);
    }

    // Lets grpc++ end the call once its operations are over; no operation starts after it.
    // Call with the lock held.
    void release_hold_locked()
    {
        if (held) {
            held = false;
            RemoveHold();
        }
    }

    void release_hold()
    {
        std::lock_guard guard(lock);
        release_hold_locked();
    }

    // Waits for `event`; a cancelled wait cancels the call, which completes the event.
    asio::awaitable<bool> wait(Event& event, const std::shared_ptr<Core>& keep)
    {
        Result<bool> ok = co_await async_foreign<bool>(
            [&](ForeignCompletion<bool> completion) {
                completion.on_cancel([core = std::weak_ptr<Core>(keep)] {
                    if (auto alive = core.lock()) {
                        alive->context.TryCancel();
                    }
                });
                std::unique_lock guard(lock);
                if (event.result) {
                    const bool value = *event.result;
                    event.result.reset();
                    guard.unlock();
                    completion.complete(value);
                    return;
                }
                event.waiter = std::move(completion);
            },
            asio::use_awaitable);
        const bool succeeded = ok && *ok;
        co_return succeeded;
    }

    // The status once grpc++ has ended the call.
    asio::awaitable<GrpcStatus> final_status(const std::shared_ptr<Core>& keep)
    {
        release_hold();
        {
            std::lock_guard guard(lock);
            if (status) {
                co_return *status;
            }
        }
        (void)co_await wait(done, keep);
        std::lock_guard guard(lock);
        co_return status.value_or(GrpcStatus{.code = GrpcCode::Cancelled, .message = "call dropped"});
    }
};

GrpcH2Call::~GrpcH2Call()
{
    cancel();
}

void GrpcH2Call::cancel()
{
    core_->context.TryCancel();
    core_->release_hold();
}

asio::awaitable<std::expected<void, GrpcStatus>> GrpcH2Call::wait_head()
{
    const std::shared_ptr<Core> core = core_;
    const bool ok = co_await core->wait(core->head, core);
    if (ok) {
        co_return std::expected<void, GrpcStatus>();
    }
    // No head of its own: the call has ended (a failure, or a trailers-only answer).
    GrpcStatus status = co_await core->final_status(core);
    {
        std::lock_guard guard(core->lock);
        core->stream_over = true;
    }
    if (status.code == GrpcCode::Ok) {
        co_return std::expected<void, GrpcStatus>();
    }
    co_return std::unexpected(std::move(status));
}

asio::awaitable<Result<void>> GrpcH2Call::write(std::string message)
{
    const std::shared_ptr<Core> core = core_;
    {
        std::lock_guard guard(core->lock);
        if (!core->held) {
            co_return fail("the gRPC call is over");
        }
        grpc::Slice slice(std::move(message));
        core->out = grpc::ByteBuffer(&slice, 1);
        core->StartWrite(&core->out);
    }
    const bool ok = co_await core->wait(core->write_done, core);
    if (!ok) {
        co_return fail("the gRPC call is over");
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> GrpcH2Call::writes_done()
{
    const std::shared_ptr<Core> core = core_;
    {
        std::lock_guard guard(core->lock);
        if (!core->held) {
            co_return fail("the gRPC call is over");
        }
        core->StartWritesDone();
    }
    const bool ok = co_await core->wait(core->write_done, core);
    if (!ok) {
        co_return fail("the gRPC call is over");
    }
    co_return Result<void>();
}

asio::awaitable<std::expected<std::optional<std::string>, GrpcStatus>> GrpcH2Call::read()
{
    const std::shared_ptr<Core> core = core_;
    bool over = false;
    {
        std::lock_guard guard(core->lock);
        over = core->stream_over || !core->held;
        if (!over) {
            core->StartRead(&core->in);
        }
    }
    if (!over) {
        const bool ok = co_await core->wait(core->read_done, core);
        if (ok) {
            std::string message = bytes_of(core->in);
            core->in.Clear();
            co_return std::optional<std::string>(std::move(message));
        }
        std::lock_guard guard(core->lock);
        core->stream_over = true;
    }
    GrpcStatus status = co_await core->final_status(core);
    if (status.code == GrpcCode::Ok) {
        co_return std::optional<std::string>();
    }
    co_return std::unexpected(std::move(status));
}

Result<std::unique_ptr<GrpcH2Channel>> GrpcH2Channel::create(std::string_view url)
{
    Result<Url> parsed = Url::parse(url);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    if (parsed->scheme() != "http") {
        return fail("unsupported scheme \"" + parsed->scheme() + "\" for plain HTTP/2: only http");
    }
    const std::string host = parsed->hostname();
    if (host.empty()) {
        return fail("URL has no host");
    }
    const std::string port = std::to_string(parsed->port_number().value_or(80));
    std::string target;
    if (host.starts_with('[')) {
        target = "ipv6:" + host + ":" + port;
    } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
        target = "ipv4:" + host + ":" + port;
    } else {
        target = "dns:///" + host + ":" + port;
    }
    hold_callback_queue();
    grpc::ChannelArguments arguments;
    // A connection of its own: grpc++ otherwise shares one connection among all channels to a target.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto impl = std::make_shared<Impl>();
    impl->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    if (!impl->channel) {
        return fail("grpc++ refused the target " + target);
    }
    return std::unique_ptr<GrpcH2Channel>(new GrpcH2Channel(std::move(target), std::move(impl)));
}

GrpcH2Channel::~GrpcH2Channel() = default;

asio::awaitable<Result<void>> GrpcH2Channel::connect()
{
    if (impl_->channel->GetState(false) == GRPC_CHANNEL_READY) {
        co_return Result<void>();
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    co_return co_await async_foreign<void>(
        [&](ForeignCompletion<void> completion) {
            completion.on_cancel([cancelled] { cancelled->store(true); });
            ConnectWatcher::watch(new ConnectWatch{
                .channel = impl_->channel, .target = target_, .cancelled = cancelled, .completion = std::move(completion)});
        },
        asio::use_awaitable);
}

std::shared_ptr<GrpcH2Call> GrpcH2Channel::start_call(const std::string& path, const GrpcMetadata& metadata)
{
    auto core = std::make_shared<GrpcH2Call::Core>();
    core->channel = impl_->channel;
    for (const auto& [key, value] : metadata) {
        core->context.AddMetadata(key, value);
    }
    grpc::GenericStub stub(impl_->channel);
    stub.PrepareBidiStreamingCall(&core->context, path, grpc::StubOptions(), core.get());
    core->self = core;
    core->held = true;
    core->AddHold();
    core->StartCall();
    return std::make_shared<GrpcH2Call>(std::move(core));
}

} // namespace korvex
