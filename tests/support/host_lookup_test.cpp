// A host's addresses: IP addresses as written, host names through a look-up that a limit may leave
// behind.

#include "support/host_lookup.hpp"
#include "support/time_limit.hpp"

#include "common/run_coroutine.hpp"
#include "common/stalled_lookup.hpp"
#include "common/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::StalledLookup;

using Addresses = std::vector<asio::ip::address>;

HostLookup answering(Result<Addresses> answer, int& calls)
{
    return [answer, &calls](const std::string&) {
        ++calls;
        return answer;
    };
}

TEST(ResolveHost, TakesAnIpAddressAsWrittenAndAHostNameFromTheLookUp)
{
    const Addresses other{asio::ip::make_address("10.1.2.3")};
    struct Case {
        std::string host;
        Result<Addresses> answer; // the look-up's
        Result<Addresses> expected;
        int calls;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", other, Addresses{asio::ip::make_address("127.0.0.1")}, 0},
        {"::1", other, Addresses{asio::ip::make_address("::1")}, 0},
        {"control-plane.test", other, other, 1},
        {"control-plane.test", fail("resolve control-plane.test: no address"), fail("resolve control-plane.test: no address"), 1},
    };
    for (const Case& row : cases) {
        int calls = 0;
        const Result<Addresses> found = testing::run(resolve_host(row.host, answering(row.answer, calls)));
        EXPECT_EQ(found, row.expected) << row.host;
        EXPECT_EQ(calls, row.calls) << row.host;
    }
}

// A look-up that does not answer holds nothing up: the wait ends at its limit, the runtime runs out
// of work at once (the end of the process waits for no resolver), and the late answer goes
// nowhere.
TEST(ResolveHost, ALimitLeavesALookUpThatDoesNotAnswerBehind)
{
    StalledLookup stalled;
    const Addresses addresses{asio::ip::make_address("127.0.0.1")};
    const std::optional<Result<Addresses>> found =
        testing::run(within(1ms, resolve_host("stalled.test", stalled.lookup(addresses))));
    EXPECT_FALSE(found.has_value());
    EXPECT_EQ(stalled.returns(), 0);
    EXPECT_TRUE(testing::eventually([&] { return stalled.calls() == 1; }));
    stalled.answer();
    EXPECT_TRUE(testing::eventually([&] { return stalled.returns() == 1; }));
}

TEST(ResolveHost, TheSystemResolverKnowsLocalhost)
{
    const Result<Addresses> found = system_host_lookup("localhost");
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_TRUE(std::ranges::all_of(*found, [](const asio::ip::address& address) { return address.is_loopback(); }));
}

} // namespace
} // namespace korvex
