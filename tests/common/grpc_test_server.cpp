/*
 * Runs the callback-based generic gRPC server behind GrpcTestServer and gives each call a
 * GrpcTestCall that a script drives with blocking methods. For each incoming call,
 * Service::CreateReactor builds a State, a Reactor bound to it, and a detached thread that runs
 * the script and then finishes the call. The Reactor's callbacks run on gRPC's threads. They
 * record reads, write completions, cancellation and the end of the call in the State and wake its
 * condition variable, which GrpcTestCall waits on from the script's thread. Shared counts calls
 * and running scripts, so the destructor can wait for every script to return.
 */
#include "common/grpc_test_server.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvex::testing {

struct GrpcTestServer::Shared {
    std::mutex lock;
    std::condition_variable changed;
    Script script;
    std::size_t calls = 0;
    std::size_t running = 0; // scripts started and not yet returned
};

// Shared by a call's Reactor and its script thread; every field is touched under lock, and each
// change is followed by notify_all on changed.
struct GrpcTestCall::State {
    std::mutex lock;
    std::condition_variable changed;
    // Set once in CreateReactor; the Reactor deletes itself in OnDone, which also sets cancelled
    // so write stops reaching it.
    grpc::ServerGenericBidiReactor* reactor = nullptr;
    std::string method;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::deque<std::string> messages;
    bool read_ended = false;
    bool cancelled = false;
    // Set by write before StartWrite and cleared by OnWriteDone; write blocks until it clears, so
    // at most one write is outstanding.
    bool write_pending = false;
    bool write_ok = false;
    bool finished = false;
    bool done = false;
};

namespace {

// Appends the buffer's slices in order into one string; if Dump fails the result is empty.
std::string to_string(const grpc::ByteBuffer& buffer)
{
    std::vector<grpc::Slice> slices;
    std::string out;
    if (buffer.Dump(&slices).ok()) {
        for (const grpc::Slice& slice : slices) {
            out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
    }
    return out;
}

class Reactor final : public grpc::ServerGenericBidiReactor {
public:
    // Starting the first read here queues request messages even before the script calls read.
    explicit Reactor(std::shared_ptr<GrpcTestCall::State> state) : state_(std::move(state)) { StartRead(&in_); }

    void OnSendInitialMetadataDone(bool) override {}

    void OnReadDone(bool ok) override
    {
        {
            std::lock_guard guard(state_->lock);
            if (ok) {
                state_->messages.push_back(to_string(in_));
            } else {
                state_->read_ended = true;
            }
        }
        state_->changed.notify_all();
        if (ok) {
            // Re-armed only after a successful read; a failed read means the client half-closed or
            // the call ended, so no more messages come.
            StartRead(&in_);
        }
    }

    void OnWriteDone(bool ok) override
    {
        {
            std::lock_guard guard(state_->lock);
            state_->write_pending = false;
            state_->write_ok = ok;
        }
        state_->changed.notify_all();
    }

    void OnCancel() override
    {
        {
            std::lock_guard guard(state_->lock);
            state_->cancelled = true;
        }
        state_->changed.notify_all();
    }

    void OnDone() override
    {
        {
            std::lock_guard guard(state_->lock);
            state_->done = true;
            // Marking cancelled too wakes read and wait_cancelled and makes later writes return
            // false once the call is over.
            state_->cancelled = true;
        }
        state_->changed.notify_all();
        // OnDone is the reactor's last callback; the State lives on through the script thread's
        // shared_ptr.
        delete this;
    }

    // The buffer StartWrite reads from; it must stay alive until OnWriteDone, which write ensures
    // by blocking.
    grpc::ByteBuffer out;

private:
    std::shared_ptr<GrpcTestCall::State> state_;
    grpc::ByteBuffer in_;
};

class Service final : public grpc::CallbackGenericService {
public:
    explicit Service(std::shared_ptr<GrpcTestServer::Shared> shared) : shared_(std::move(shared)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override
    {
        auto state = std::make_shared<GrpcTestCall::State>();
        state->method = context->method();
        for (const auto& [key, value] : context->client_metadata()) {
            state->metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
        auto* reactor = new Reactor(state);
        state->reactor = reactor;
        std::lock_guard guard(shared_->lock);
        ++shared_->calls;
        ++shared_->running;
        // Detached: a benchmark's hundreds of calls leave no threads behind; the server's
        // destructor waits for every script to return instead.
        std::thread([shared = shared_, state] {
            GrpcTestCall call(state);
            shared->script(call);
            // Ends the call with OK when the script did not finish it; finish ignores a second
            // call, so the script's own status stands.
            call.finish();
            {
                std::lock_guard guard(shared->lock);
                --shared->running;
            }
            shared->changed.notify_all();
        }).detach();
        return reactor;
    }

private:
    std::shared_ptr<GrpcTestServer::Shared> shared_;
};

} // namespace

const std::string& GrpcTestCall::method() const
{
    return state_->method;
}

std::vector<std::pair<std::string, std::string>> GrpcTestCall::client_metadata() const
{
    return state_->metadata;
}

std::optional<std::string> GrpcTestCall::read()
{
    std::unique_lock guard(state_->lock);
    // Queued messages are handed out before the end is reported: with two messages queued and
    // read_ended set, two reads return them and the third returns nullopt.
    state_->changed.wait(guard, [&] { return !state_->messages.empty() || state_->read_ended || state_->cancelled; });
    if (state_->messages.empty()) {
        return std::nullopt;
    }
    std::string message = std::move(state_->messages.front());
    state_->messages.pop_front();
    return message;
}

bool GrpcTestCall::request_ended() const
{
    std::lock_guard guard(state_->lock);
    return state_->read_ended || state_->cancelled;
}

bool GrpcTestCall::write(const std::string& message)
{
    Reactor* reactor = nullptr;
    {
        std::lock_guard guard(state_->lock);
        // After finish or cancellation the reactor may already have deleted itself in OnDone, so
        // nothing is sent.
        if (state_->finished || state_->cancelled) {
            return false;
        }
        state_->write_pending = true;
        reactor = static_cast<Reactor*>(state_->reactor);
    }
    // The lock is not held across StartWrite because OnWriteDone takes it to clear write_pending.
    grpc::Slice slice(message);
    reactor->out = grpc::ByteBuffer(&slice, 1);
    reactor->StartWrite(&reactor->out);
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return !state_->write_pending; });
    return state_->write_ok;
}

void GrpcTestCall::send_initial_metadata()
{
    grpc::ServerGenericBidiReactor* reactor = nullptr;
    {
        std::lock_guard guard(state_->lock);
        if (state_->finished) {
            return;
        }
        reactor = state_->reactor;
    }
    reactor->StartSendInitialMetadata();
}

void GrpcTestCall::finish(grpc::StatusCode code, const std::string& message)
{
    grpc::ServerGenericBidiReactor* reactor = nullptr;
    {
        std::lock_guard guard(state_->lock);
        // A second finish does nothing, such as the one the script thread makes after a script
        // ended with finish(NOT_FOUND).
        if (state_->finished) {
            return;
        }
        state_->finished = true;
        reactor = state_->reactor;
    }
    reactor->Finish(grpc::Status(code, message));
}

void GrpcTestCall::wait_cancelled()
{
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->cancelled; });
}

GrpcTestServer::GrpcTestServer(Script script, std::uint16_t port_wanted) : shared_(std::make_shared<Shared>())
{
    shared_->script = std::move(script);
    auto service = std::make_shared<Service>(shared_);
    grpc::ServerBuilder builder;
    int port = 0;
    // With port 0 the system picks a free port; gRPC stores the bound port in `port` once
    // BuildAndStart runs, and leaves it 0 when binding failed.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port_wanted), grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(service.get());
    server_ = builder.BuildAndStart();
    if (!server_ || port <= 0) {
        throw std::runtime_error("gRPC test server did not start");
    }
    port_ = static_cast<std::uint16_t>(port);
    // The service must outlive the server; the server is shut down first in the destructor.
    service_keeper_ = std::move(service);
}

// A deadline of now makes Shutdown cancel open calls at once instead of waiting for them.
GrpcTestServer::~GrpcTestServer()
{
    // Calls still open are cancelled, which wakes their scripts; each then finishes its call.
    server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    wait_scripts_done();
}

std::string GrpcTestServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_ - 1);
}

std::size_t GrpcTestServer::calls() const
{
    std::lock_guard guard(shared_->lock);
    return shared_->calls;
}

void GrpcTestServer::wait_scripts_done()
{
    std::unique_lock guard(shared_->lock);
    shared_->changed.wait(guard, [&] { return shared_->running == 0; });
}

std::uint16_t unused_loopback_port()
{
    // Binding to port 0 makes the kernel choose a free port, which getsockname reads back; the
    // socket is closed before returning, so nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace korvex::testing
