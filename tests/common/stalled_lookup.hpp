#pragma once
// A host look-up that answers only when the test says so, as a resolver that hangs: for the bounds
// that must hold whatever the system's resolver does. Its look-ups share its state, so one that
// answers after the test has let go of the StalledLookup touches nothing freed.

#include "support/host_lookup.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvex::testing {

class StalledLookup {
public:
    StalledLookup() : state_(std::make_shared<State>()) {}
    // Lets look-ups still waiting answer; their answers go nowhere.
    ~StalledLookup() { answer(); }
    StalledLookup(const StalledLookup&) = delete;
    StalledLookup& operator=(const StalledLookup&) = delete;

    // A look-up that waits for `answer()`, then gives `addresses`.
    HostLookup lookup(std::vector<boost::asio::ip::address> addresses) const
    {
        return [state = state_,
                addresses = std::move(addresses)](const std::string&) -> Result<std::vector<boost::asio::ip::address>> {
            ++state->calls;
            state->answered.wait();
            ++state->returns;
            return addresses;
        };
    }

    void answer()
    {
        if (!state_->told.exchange(true)) {
            state_->answer.set_value();
        }
    }

    int calls() const { return state_->calls; }
    int returns() const { return state_->returns; }

private:
    struct State {
        std::promise<void> answer;
        std::shared_future<void> answered = answer.get_future().share();
        std::atomic<bool> told = false;
        std::atomic<int> calls = 0;
        std::atomic<int> returns = 0;
    };
    std::shared_ptr<State> state_;
};

} // namespace korvex::testing
