// Name lookups of the tunnels against a DNS server of the test's own. The
// program runs in a private network and mount namespace, where resolv.conf
// points at that server on 127.0.0.1:53 and the hosts file is the test's.

#include "captured_stdout.hpp"
#include "dns_server.hpp"
#include "io_thread.hpp"
#include "listener.hpp"
#include "loop_set.hpp"
#include "private_network.hpp"
#include "relay_loops.hpp"
#include "resolver.hpp"
#include "sockets.hpp"
#include "tunnel.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fixtures::Fd;

// Empty means the private network and files are ready. It starts non-empty so that a test skips
// unless main has set them up and cleared it.
std::string problem = "not attempted";

const std::string cabangID = "ABC0000000000000";
// What the tests expect as the first bytes of each tunnel at the relay.
const std::string request = "CONN" + cabangID;

class ResolverTest : public fixtures::IoThreadTest {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp here, before the base class is set up; TearDown checks the
        // same condition because GoogleTest calls it after a skip too.
        if (!problem.empty())
            GTEST_SKIP() << "no private network and files: " << problem;
        ASSERT_TRUE(dns.problem().empty()) << dns.problem();
        dns.add("relay.test", {{"127.0.0.1"}, {}, 0});
        IoThreadTest::SetUp();
    }

    void TearDown() override
    {
        if (problem.empty())
            IoThreadTest::TearDown();
    }

    // Tunnels of an accept loop on an ephemeral port dial `host` at the relay's port.
    void startTunnels(const std::string& host) { startTunnels(host, loops); }
    void startTunnels(const std::string& host, RelayLoops& on)
    {
        Listener listener = openListener(io.get_executor(), 0);
        ASSERT_TRUE(listener.acceptor) << listener.error;
        listenerPort = listener.acceptor->local_endpoint().port();
        asio::co_spawn(io, acceptLoop(std::move(*listener.acceptor), cabangID, on, ServerAddress{host, relayPort}),
                       asio::bind_cancellation_slot(stopAccepting.slot(), asio::detached));
    }

    std::vector<Fd> connectApps(std::size_t n)
    {
        std::vector<Fd> apps;
        for (std::size_t i = 0; i < n; ++i) {
            // The kernel completes the handshake from the listen queue, so this succeeds even
            // while the accept loop has yet to take the connection or its lookup hangs.
            apps.push_back(fixtures::connectTo("127.0.0.1", listenerPort));
            EXPECT_TRUE(apps.back()) << "local connection " << i;
        }
        return apps;
    }

    // Takes n tunnels at the relay, each with its request.
    std::vector<Fd> acceptTunnels(std::size_t n)
    {
        std::vector<Fd> servers;
        for (std::size_t i = 0; i < n; ++i) {
            Fd server = fixtures::acceptWithin(relay.get());
            // ASSERT macros need a function returning void, so a missing tunnel is recorded and
            // the loop ends. The caller then gets a shorter vector and compares its size.
            if (!server) {
                ADD_FAILURE() << "only " << i << " of " << n << " tunnels reached the relay";
                break;
            }
            EXPECT_EQ(fixtures::receiveExactly(server.get(), request.size()), request);
            servers.push_back(std::move(server));
        }
        return servers;
    }

    fixtures::DnsServer dns;
    Fd relay = fixtures::listenLoopback(0, 1024);
    // Initialised from relay, so it must stay declared after it.
    std::uint16_t relayPort = fixtures::localPort(relay.get());
    std::uint16_t listenerPort = 0;
    RelayLoops loops{io.get_executor(), 0};
};

// The server answers nobody until every tunnel's lookup is waiting at once:
// lookups made one after another would never get there.
TEST_F(ResolverTest, ManyTunnelsLookUpAtTheSameTime)
{
    constexpr std::size_t tunnels = 50;
    // Held before the first connection, or early lookups would be answered and never be waiting
    // together with the rest.
    dns.hold();
    startTunnels("relay.test");
    std::vector<Fd> apps = connectApps(tunnels);

    // An EXPECT, so that the server is released even when too few lookups arrive.
    EXPECT_TRUE(dns.waitForLookups(tunnels, 10s)) << dns.lookups() << " lookups were waiting at once";
    dns.release();

    EXPECT_EQ(acceptTunnels(tunnels).size(), tunnels);
}

TEST_F(ResolverTest, EstablishedTunnelKeepsRelayingWhileLookupsHang)
{
    startTunnels("relay.test");
    std::vector<Fd> first = connectApps(1);
    std::vector<Fd> firstServer = acceptTunnels(1);
    ASSERT_EQ(firstServer.size(), 1u);

    dns.hold();
    // The baseline after the first tunnel's own lookup, so that the wait below is for five new
    // ones.
    const std::size_t before = dns.lookups();
    std::vector<Fd> waiting = connectApps(5);
    ASSERT_TRUE(dns.waitForLookups(before + 5, 10s));

    for (int round = 0; round < 3; ++round) {
        fixtures::sendAll(first[0].get(), "ping");
        EXPECT_EQ(fixtures::receiveExactly(firstServer[0].get(), 4), "ping");
        fixtures::sendAll(firstServer[0].get(), "pong");
        EXPECT_EQ(fixtures::receiveExactly(first[0].get(), 4), "pong");
    }
    dns.release();
    // The five waiting tunnels were only delayed: once answered, each still reaches the relay with
    // its request.
    EXPECT_EQ(acceptTunnels(5).size(), 5u);
}

// With a second serving loop. Destroyed after the accepting loop has stopped.
class SpreadResolverTest : public ResolverTest {
protected:
    RelayLoops spread{io.get_executor(), LoopCounts{2, 0}};
};

// Each lookup starts as its connection is accepted, and its thread hands the
// connection on to the loop it is to be served on, the accepting loop's or
// the other one: every tunnel carries bytes both ways.
TEST_F(SpreadResolverTest, LookedUpTunnelsGoToEveryServingLoop)
{
    constexpr std::size_t tunnels = 4;
    dns.hold();
    startTunnels("relay.test", spread);
    std::vector<Fd> apps = connectApps(tunnels);
    ASSERT_TRUE(dns.waitForLookups(tunnels, 10s));
    // The accepting loop keeps at most two; the first is always its own.
    const std::size_t onOther = spread.loops()->loops[1]->tunnels;
    EXPECT_GT(onOther, 0u);
    EXPECT_LT(onOther, tunnels);
    dns.release();

    std::vector<Fd> servers = acceptTunnels(tunnels);
    ASSERT_EQ(servers.size(), tunnels);
    for (std::size_t i = 0; i < tunnels; ++i)
        fixtures::sendAll(apps[i].get(), "app" + std::to_string(i));
    for (const Fd& server : servers) {
        const std::string from = fixtures::receiveExactly(server.get(), 4);
        ASSERT_EQ(from.substr(0, 3), "app");
        fixtures::sendAll(server.get(), "to" + from);
    }
    for (std::size_t i = 0; i < tunnels; ++i)
        EXPECT_EQ(fixtures::receiveExactly(apps[i].get(), 6), "toapp" + std::to_string(i));
}

// The hosts file comes before DNS, as nsswitch.conf says: its names need no
// DNS server, even one that answers nothing.
TEST_F(ResolverTest, HostsFileNameNeedsNoDns)
{
    // A lookup that went to DNS would hang here, and the tunnel would miss the relay's accept.
    dns.hold();
    startTunnels("relay.hosts.test");
    std::vector<Fd> apps = connectApps(1);
    EXPECT_EQ(acceptTunnels(1).size(), 1u);
    dns.release();
}

// One way for a lookup to fail: the answer the DNS server gives for host, and the exact line each
// tunnel must print. The entry holds IPv4 addresses, IPv6 addresses and the DNS response code.
struct FailureCase {
    const char* name;
    std::string host;
    fixtures::DnsServer::Entry entry;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its
// contents.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class LookupFailureTest : public ResolverTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(LookupFailureTest, LocalConnectionClosedWithOneLine)
{
    const FailureCase& c = GetParam();
    dns.add(c.host, c.entry);
    // Capturing starts before the tunnels do, so no line can slip past it.
    fixtures::CapturedStdout output;
    startTunnels(c.host);
    std::vector<Fd> apps = connectApps(2);

    for (const Fd& app : apps)
        EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    // Two connections must give two equal lines; comparing whole vectors also catches a different
    // or additional captured line.
    EXPECT_EQ(output.waitForLines(2), std::vector<std::string>(2, c.line));
}

// Response code 3 and a successful answer without addresses both read as "no such host"; code 2 is
// reported as a temporary failure with the resolver's own text.
INSTANTIATE_TEST_SUITE_P(
    Resolver, LookupFailureTest,
    testing::Values(FailureCase{"NoSuchName",
                                "missing.test",
                                {{}, {}, 3},
                                "Error connecting to server: dial tcp: lookup missing.test: no such host"},
                    FailureCase{"NoAddressOfEitherFamily",
                                "empty.test",
                                {{}, {}, 0},
                                "Error connecting to server: dial tcp: lookup empty.test: no such host"},
                    FailureCase{"ServerFailure",
                                "broken.test",
                                {{}, {}, 2},
                                "Error connecting to server: dial tcp: lookup broken.test: getaddrinfo: "
                                "Temporary failure in name resolution"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both families answer; the tunnel goes to the family that the system's
// resolver puts first, with the other one listening too.
TEST_F(ResolverTest, DualStackNameDialsTheResolversFirstFamilyFirst)
{
    dns.add("dual.test", {{"127.0.0.1"}, {"::1"}, 0});
    // Asks for the order instead of assuming it, since address sorting depends on the system's
    // configuration.
    const Resolved order = lookup(ServerAddress{"dual.test", relayPort});
    ASSERT_TRUE(order.error.empty()) << order.error;
    ASSERT_EQ(order.endpoints.size(), 2u);
    const bool v6First = order.endpoints.front().address().is_v6();
    ASSERT_NE(v6First, order.endpoints.back().address().is_v6()) << "one address of each family";
    // The same port number as the IPv4 relay, because a tunnel dials one port whichever address it
    // picks.
    Fd relayV6 = fixtures::listenOn("::1", relayPort);

    startTunnels("dual.test");
    std::vector<Fd> apps = connectApps(1);

    Fd& first = v6First ? relayV6 : relay;
    Fd server = fixtures::acceptWithin(first.get());
    ASSERT_TRUE(server) << "no tunnel at the first family's address";
    EXPECT_EQ(fixtures::receiveExactly(server.get(), request.size()), request);
}

// Lookups past the limit wait for a thread instead of failing, and threads
// with nothing to do end.
TEST(ResolverThreads, LookupsBeyondTheLimitWaitAndIdleThreadsEnd)
{
    if (!problem.empty())
        GTEST_SKIP() << "no private network and files: " << problem;
    fixtures::DnsServer dns;
    ASSERT_TRUE(dns.problem().empty()) << dns.problem();
    dns.add("relay.test", {{"127.0.0.1"}, {}, 0});
    dns.hold();
    constexpr std::size_t limit = 4, lookups = 7;
    // With a limit of 4 and 7 lookups, three have to wait; 100ms is how long a thread may idle.
    Resolver resolver(limit, 100ms);
    std::vector<std::future<Resolved>> results;
    for (std::size_t i = 0; i < lookups; ++i)
        results.push_back(resolver.asyncLookup(ServerAddress{"relay.test", 4000}, asio::use_future));

    EXPECT_TRUE(dns.waitForLookups(limit, 10s));
    EXPECT_FALSE(dns.waitForLookups(limit + 1, 300ms)) << "more lookups ran at once than the limit";
    EXPECT_EQ(resolver.threads(), limit);
    dns.release();
    for (auto& result : results) {
        // Waiting with a limit first makes a lost lookup fail the test, where get() alone would
        // block forever.
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        const Resolved resolved = result.get();
        EXPECT_EQ(resolved.error, "");
        ASSERT_EQ(resolved.endpoints.size(), 1u);
        EXPECT_EQ(resolved.endpoints.front(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4000));
    }
    EXPECT_TRUE(fixtures::eventually([&] { return resolver.threads() == 0; })) << resolver.threads() << " threads left";
}

// Lookups that come one at a time are taken by the thread that waited least,
// so the others of a burst run out their idle time and end while lookups go on.
TEST(ResolverThreads, OneAtATimeLookupsKeepOneThreadBusy)
{
    if (!problem.empty())
        GTEST_SKIP() << "no private network and files: " << problem;
    fixtures::DnsServer dns;
    ASSERT_TRUE(dns.problem().empty()) << dns.problem();
    dns.add("relay.test", {{"127.0.0.1"}, {}, 0});
    dns.hold();
    constexpr std::size_t burst = 4;
    Resolver resolver(burst, 400ms);
    std::vector<std::future<Resolved>> results;
    for (std::size_t i = 0; i < burst; ++i)
        results.push_back(resolver.asyncLookup(ServerAddress{"relay.test", 4000}, asio::use_future));
    ASSERT_TRUE(dns.waitForLookups(burst, 10s));
    dns.release();
    for (auto& result : results)
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(resolver.threads(), burst);

    bool oneLeft = false;
    for (int i = 0; i < 60 && !oneLeft; ++i) {
        auto result = resolver.asyncLookup(ServerAddress{"relay.hosts.test", 4000}, asio::use_future);
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get().error, "");
        std::this_thread::sleep_for(50ms);
        oneLeft = resolver.threads() == 1;
    }
    EXPECT_TRUE(oneLeft) << resolver.threads() << " threads stayed for lookups one at a time";
}

}  // namespace

// Returns a reference to the variable main fills in, so a caller must ask after main's setup to
// see its outcome.
const std::string& fixtures::privateNetworkProblem()
{
    return problem;
}

int main(int argc, char** argv)
{
    problem = fixtures::enterPrivateNetwork();
    // Files are replaced only once the private namespaces are entered. The 30-second timeout with
    // a single attempt outlasts the tests' 10-second waits, so a held lookup neither fails nor is
    // sent again meanwhile.
    if (problem.empty())
        problem = fixtures::replaceSystemFiles({
            {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
            {"/etc/hosts", "127.0.0.1 localhost relay.hosts.test\n::1 localhost\n"},
            {"/etc/nsswitch.conf", "hosts: files dns\n"},
        });
    // Not fatal: the tests still run, and each one skips itself with this reason.
    if (!problem.empty())
        std::fprintf(stderr, "No private network and files (%s); the resolver tests are skipped.\n", problem.c_str());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
