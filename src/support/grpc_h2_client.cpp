#include "support/grpc_h2_client.hpp"

#include "support/foreign_completion.hpp"
#include "support/url.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvex {

namespace asio = boost::asio;

namespace {

// grpc++ 1.51 shares one process-wide callback queue among its channels, and when the last
// channel goes it shuts that queue down and joins the queue's threads. Let go on one of those very
// threads (a call's last callback dropping the last channel) that frees the queue twice; on an
// Asio thread it blocks. So channels are let go only on a thread of ours that does nothing else.
class ChannelReaper {
public:
    static void release(std::shared_ptr<grpc::Channel> channel)
    {
        // Never destroyed: it may be needed until the very end of the process.
        static ChannelReaper* const reaper = new ChannelReaper;
        {
            std::lock_guard guard(reaper->lock_);
            reaper->doomed_.push_back(std::move(channel));
        }
        reaper->wake_.notify_one();
    }

private:
    ChannelReaper()
    {
        std::thread([this] {
            while (true) {
                std::vector<std::shared_ptr<grpc::Channel>> doomed;
                {
                    std::unique_lock guard(lock_);
                    wake_.wait(guard, [&] { return !doomed_.empty(); });
                    doomed.swap(doomed_);
                }
            }
        }).detach();
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<grpc::Channel>> doomed_;
};

// A share of a grpc++ channel that is let go through the reaper.
struct ChannelShare {
    std::shared_ptr<grpc::Channel> channel;

    ChannelShare() = default;
    explicit ChannelShare(std::shared_ptr<grpc::Channel> shared) : channel(std::move(shared)) {}
    ChannelShare(const ChannelShare&) = delete;
    ChannelShare& operator=(const ChannelShare&) = delete;
    ~ChannelShare()
    {
        if (channel) {
            ChannelReaper::release(std::move(channel));
        }
    }
};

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

// The call's state: grpc++'s reactor, context and buffers. It keeps itself alive from the start
// of the call until grpc++'s last callback (OnDone); a hold keeps grpc++ from ending the call
// while we may still start operations from outside its callbacks.
struct GrpcH2Channel::Impl {
    ChannelShare share;
};

struct GrpcH2Call::Core final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
    ChannelShare share; // first: the channel outlives everything else of the call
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
        co_return ok&&* ok;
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
    grpc::ChannelArguments arguments;
    // A connection of its own: grpc++ otherwise shares one connection among all channels to a target.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto impl = std::make_shared<Impl>();
    impl->share.channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    if (!impl->share.channel) {
        return fail("grpc++ refused the target " + target);
    }
    return std::unique_ptr<GrpcH2Channel>(new GrpcH2Channel(std::move(target), std::move(impl)));
}

GrpcH2Channel::~GrpcH2Channel() = default;

asio::awaitable<Result<void>> GrpcH2Channel::connect()
{
    if (impl_->share.channel->GetState(false) == GRPC_CHANNEL_READY) {
        co_return Result<void>();
    }
    // grpc++ tells of state changes only to a waiting thread: one of our own, never an Asio one.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    co_return co_await async_foreign<void>(
        [&](ForeignCompletion<void> completion) {
            completion.on_cancel([cancelled] { cancelled->store(true); });
            // The thread is ours, so it may let its share of the channel go itself.
            std::thread([channel = impl_->share.channel, target = target_, cancelled, completion = std::move(completion)]() mutable {
                while (true) {
                    // Asking to connect each time, as grpc++'s own WaitForConnected does.
                    const grpc_connectivity_state state = channel->GetState(true);
                    if (state == GRPC_CHANNEL_READY) {
                        completion.complete(Result<void>());
                        return;
                    }
                    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
                        completion.complete(fail("could not connect to " + target));
                        return;
                    }
                    if (state == GRPC_CHANNEL_SHUTDOWN) {
                        completion.complete(fail("the gRPC channel to " + target + " was shut down"));
                        return;
                    }
                    if (cancelled->load()) {
                        completion.complete(fail("connecting to " + target + " was cancelled"));
                        return;
                    }
                    channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
                }
            }).detach();
        },
        asio::use_awaitable);
}

std::shared_ptr<GrpcH2Call> GrpcH2Channel::start_call(const std::string& path, const GrpcMetadata& metadata)
{
    auto core = std::make_shared<GrpcH2Call::Core>();
    core->share.channel = impl_->share.channel;
    for (const auto& [key, value] : metadata) {
        core->context.AddMetadata(key, value);
    }
    grpc::GenericStub stub(impl_->share.channel);
    stub.PrepareBidiStreamingCall(&core->context, path, grpc::StubOptions(), core.get());
    core->self = core;
    core->held = true;
    core->AddHold();
    core->StartCall();
    return std::make_shared<GrpcH2Call>(std::move(core));
}

} // namespace korvex
