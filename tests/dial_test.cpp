// The address-family race, and the TCP settings as Linux reports them. The
// dial of a literal or a name, and its refusal, are in portable_net_test.cpp.

#include "dial.hpp"
#include "io_thread.hpp"
#include "listener.hpp"
#include "sockets.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Finds out by taking a port on ::1 through the same fixture that the refusing peers use. A
// std::exception from it counts as no IPv6, so tests skip on such a machine instead of failing.
bool ipv6LoopbackAvailable()
{
    try {
        fixtures::refusingPort("::1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string hostText(const tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

std::string refusedText(const tcp::endpoint& endpoint)
{
    return "dial tcp " + hostText(endpoint) + ": connect: Connection refused";
}

// The inodes of this process's sockets.
std::set<std::string> ownSockets()
{
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// This process's connects to the peer still waiting for its answer, in the
// kernel's table of its family. Only its own: a test running beside this one
// may dial a port it has just freed, which this one's listener then took.
int pendingConnectsTo(const tcp::endpoint& peer)
{
    const std::set<std::string> own = ownSockets();
    int count = 0;
    std::ifstream in(peer.address().is_v6() ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
        const auto colon = remote.rfind(':');
        if (state == "02" && colon != std::string::npos &&
            std::stoul(remote.substr(colon + 1), nullptr, 16) == peer.port() && own.contains(inode))
            ++count;
    }
    return count;
}

// A connect left in progress, to check that a listener really drops SYNs.
fixtures::Fd startConnect(const tcp::endpoint& endpoint)
{
    fixtures::Fd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int rc = ::connect(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    // EINPROGRESS only says that the connect did not finish within the call. That it stays
    // unanswered is for the caller to check with pendingConnectsTo.
    EXPECT_TRUE(rc != 0 && errno == EINPROGRESS);
    return fd;
}

int intOption(int fd, int level, int name)
{
    // Stays -1 if getsockopt fails, a value that none of the expectations accept.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

std::uint16_t peerPort(int fd)
{
    // Large enough for either family. Zeroed, so that a failed getpeername gives port 0, which no
    // connected socket has.
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// What stands at one address of a crafted endpoint list.
enum class Peer { Refusing, Listening, Hanging };

struct PeerSetup {
    const char* address;
    Peer peer;
};

// Looks for a colon, which an IPv6 literal has and a dotted IPv4 one has not.
bool needsIpv6(const std::vector<PeerSetup>& setups)
{
    for (const PeerSetup& setup : setups)
        if (std::string(setup.address).find(':') != std::string::npos)
            return true;
    return false;
}

// The sockets behind a crafted endpoint list, kept open for the test's life.
struct Peers {
    // Shares its index with listeners: endpoints[i] is the address of the socket in listeners[i],
    // which is what lets one winner index serve for both.
    std::vector<tcp::endpoint> endpoints;
    std::vector<fixtures::Fd> listeners;  // one per endpoint
    std::vector<fixtures::Fd> queued;     // what keeps the hanging listeners full

    explicit Peers(const std::vector<PeerSetup>& setups)
    {
        for (const PeerSetup& setup : setups) {
            fixtures::Fd fd;
            if (setup.peer == Peer::Refusing) {
                fd = fixtures::refusingPort(setup.address);
            } else if (setup.peer == Peer::Listening) {
                fd = fixtures::listenOn(setup.address);
            } else {
                fixtures::FullListener full = fixtures::fullListener(setup.address);
                fd = std::move(full.listener);
                queued.push_back(std::move(full.queued));
            }
            // The port has to be read before the next line moves fd away.
            endpoints.emplace_back(asio::ip::make_address(setup.address), fixtures::localPort(fd.get()));
            listeners.push_back(std::move(fd));
        }
    }
};

class DialTest : public fixtures::IoThreadTest {
protected:
    // Runs the dial on the io thread and waits for it within a bound.
    Dialed run(asio::awaitable<Dialed> dial)
    {
        // The coroutine runs on the io thread while the test thread blocks on the future, so this
        // must not be called from the io thread: it would wait for itself.
        auto result = asio::co_spawn(io, std::move(dial), asio::use_future);
        if (result.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the dial did not finish within 10 s";
            // Has no connection, so a test that expects one fails on it too, after the failure
            // added here.
            return Dialed{std::nullopt, "timed out", {}};
        }
        // An exception thrown inside the dial comes out here, in the test's own thread.
        return result.get();
    }

    // The winner reached the endpoint, and its listener holds the other end.
    void expectReached(Dialed& dialed, const Peers& peers, std::size_t winner)
    {
        // An ASSERT leaves only this helper; the calling test carries on after it.
        ASSERT_TRUE(dialed.conn) << dialed.error;
        EXPECT_EQ(dialed.conn->remote_endpoint(), peers.endpoints[winner]);
        fixtures::Fd accepted = fixtures::acceptWithin(peers.listeners[winner].get());
        ASSERT_TRUE(accepted);
        // Matching the ports of both ends shows that the accepted connection is the dialled one
        // and not another that was queued at the same listener.
        EXPECT_EQ(peerPort(accepted.get()), dialed.conn->local_endpoint().port());
    }
};

struct WinnerCase {
    const char* name;
    std::vector<PeerSetup> peers;
    // Index into peers of the address that must end up connected.
    std::size_t winner;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const WinnerCase& c, std::ostream* out)
{
    *out << c.name;
}

class FirstWorkingAddressWins : public DialTest, public ::testing::WithParamInterface<WinnerCase> {};

TEST_P(FirstWorkingAddressWins, ConnectsToExpectedAddress)
{
    const WinnerCase& c = GetParam();
    // Only the cases that list an IPv6 address are skipped; the others run on every machine. The
    // check comes before the sockets are made, as those need ::1.
    if (needsIpv6(c.peers) && !ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address ::1 on this machine";
    Peers peers(c.peers);

    Dialed dialed = run(dialEndpoints(peers.endpoints));

    expectReached(dialed, peers, c.winner);
}

// Where two peers listen, the winner shows the order of the attempts and not merely which address
// works. In the last case index 0 refuses and index 2 must win, though index 1 listens too and
// stands earlier in the list.
INSTANTIATE_TEST_SUITE_P(
    Dial, FirstWorkingAddressWins,
    ::testing::Values(
        WinnerCase{"RefusedThenSameFamily", {{"127.0.0.1", Peer::Refusing}, {"127.0.0.1", Peer::Listening}}, 1},
        WinnerCase{"RefusedIpv4ThenIpv6", {{"127.0.0.1", Peer::Refusing}, {"::1", Peer::Listening}}, 1},
        WinnerCase{"RefusedIpv6ThenIpv4", {{"::1", Peer::Refusing}, {"127.0.0.1", Peer::Listening}}, 1},
        WinnerCase{"FirstAddressWorks", {{"127.0.0.1", Peer::Listening}, {"::1", Peer::Listening}}, 0},
        // The first family's addresses come before the other family's,
        // whatever the order of the list.
        WinnerCase{"FirstFamilyBeforeListOrder",
                   {{"127.0.0.1", Peer::Refusing}, {"::1", Peer::Listening}, {"127.0.0.1", Peer::Listening}},
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

class HangingFirstFamily : public DialTest, public ::testing::WithParamInterface<WinnerCase> {};

TEST_P(HangingFirstFamily, OtherFamilyWinsAfterHeadStart)
{
    const WinnerCase& c = GetParam();
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address ::1 on this machine";
    Peers peers(c.peers);
    const tcp::endpoint hanging = peers.endpoints.front();
    // Counted from what the table shows before: on a loaded machine it has
    // once shown a connect of this process's own already waiting there.
    const int waiting = pendingConnectsTo(hanging);
    {
        // The hanging listener leaves a connect waiting, and the kernel table shows it.
        fixtures::Fd probe = startConnect(hanging);
        ASSERT_EQ(pendingConnectsTo(hanging), waiting + 1);
    }
    ASSERT_EQ(pendingConnectsTo(hanging), waiting);

    const auto start = Clock::now();
    Dialed dialed = run(dialEndpoints(peers.endpoints));
    const auto elapsed = Clock::now() - start;

    // The abandoned attempt is closed: no connect of the dial's is left
    // waiting at the hanging listener.
    EXPECT_LE(pendingConnectsTo(hanging), waiting);
    expectReached(dialed, peers, c.winner);
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);  // started by the head start, not by the hanging connect giving up
    // Addresses after the hanging one in its family are never tried.
    for (std::size_t i = 1; i < c.winner; ++i)
        EXPECT_FALSE(fixtures::acceptWithin(peers.listeners[i].get(), 0ms)) << "address " << i << " was dialled";
}

// With the winner at index 1 the loop over untried addresses has no turns. Only the third case,
// with the winner at 2, checks one: the listener at index 1, behind the hanging address in the
// same family.
INSTANTIATE_TEST_SUITE_P(
    Dial, HangingFirstFamily,
    ::testing::Values(WinnerCase{"Ipv4HangsIpv6Works", {{"127.0.0.1", Peer::Hanging}, {"::1", Peer::Listening}}, 1},
                      WinnerCase{"Ipv6HangsIpv4Works", {{"::1", Peer::Hanging}, {"127.0.0.1", Peer::Listening}}, 1},
                      WinnerCase{
                          "SameFamilyWaitsBehindHangingAddress",
                          {{"127.0.0.1", Peer::Hanging}, {"127.0.0.1", Peer::Listening}, {"::1", Peer::Listening}},
                          2}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::vector<PeerSetup> peers;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class AllAddressesFail : public DialTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AllAddressesFail, ReportsFirstAddressError)
{
    const FailureCase& c = GetParam();
    if (needsIpv6(c.peers) && !ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address ::1 on this machine";
    Peers peers(c.peers);

    Dialed dialed = run(dialEndpoints(peers.endpoints));

    EXPECT_FALSE(dialed.conn);
    // Later addresses are refused as well, but each has its own port, so the text shows whose
    // error was kept: that of the first in the list.
    EXPECT_EQ(dialed.error, refusedText(peers.endpoints.front()));
}

INSTANTIATE_TEST_SUITE_P(
    Dial, AllAddressesFail,
    ::testing::Values(FailureCase{"OneAddress", {{"127.0.0.1", Peer::Refusing}}},
                      FailureCase{"SameFamily", {{"127.0.0.1", Peer::Refusing}, {"127.0.0.1", Peer::Refusing}}},
                      FailureCase{"Ipv4First", {{"127.0.0.1", Peer::Refusing}, {"::1", Peer::Refusing}}},
                      FailureCase{"Ipv6First", {{"::1", Peer::Refusing}, {"127.0.0.1", Peer::Refusing}}},
                      FailureCase{"FamiliesMixed",
                                  {{"::1", Peer::Refusing}, {"127.0.0.1", Peer::Refusing}, {"::1", Peer::Refusing}}}),
    [](const auto& info) { return std::string(info.param.name); });

// While the first family's connect hangs, the other family's socket is one
// descriptor more than the tunnel's slot counts: with none free, it waits for
// one rather than take a descriptor nobody counted, and dials once one is
// given back.
TEST_F(DialTest, SecondFamilyWaitsForADescriptor)
{
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address ::1 on this machine";
    Peers peers({{"127.0.0.1", Peer::Hanging}, {"::1", Peer::Listening}});
    // Room for one connection's two and the lookups' four, no more.
    constexpr std::uint64_t held = 10;
    const auto budget = std::make_shared<DescriptorBudget>(held, [] { return held + 2 + DescriptorBudget::perLookup; });
    DescriptorLease slot = budget->tryLease(2, DescriptorBudget::Use::ordinary);
    ASSERT_TRUE(slot.budget());

    auto dialing = asio::co_spawn(io, dialEndpoints(peers.endpoints, budget), asio::use_future);
    EXPECT_FALSE(fixtures::acceptWithin(peers.listeners[1].get(), 1s)) << "the second family dialled without room";
    // The tunnel's slot stands in for descriptors freed elsewhere.
    asio::post(io, [&slot] { slot.release(); });
    ASSERT_EQ(dialing.wait_for(5s), std::future_status::ready) << "the second family never dialled";
    Dialed dialed = dialing.get();
    expectReached(dialed, peers, 1);
    EXPECT_EQ(budget->taken(), 0u) << "the race kept descriptors after it ended";
}

TEST_F(DialTest, DialedConnectionHasSettings)
{
    Peers peers({{"127.0.0.1", Peer::Listening}});

    Dialed dialed = run(dialEndpoints(peers.endpoints));

    ASSERT_TRUE(dialed.conn) << dialed.error;
    const int fd = dialed.conn->native_handle();
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // With these three values a silent peer is given up after about 15 + 9 * 15 = 150 seconds: the
    // idle time, then nine probes 15 seconds apart.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// What an accepted connection carries, read on the io thread that owns it.
struct AcceptedOptions {
    // Plain values, copied out so that the test thread never touches the accepted socket.
    int noDelay, keepAlive, keepIdle, keepInterval, keepCount;
    bool closeOnExec, nonBlocking;
};

class AcceptedConnection : public DialTest, public ::testing::WithParamInterface<const char*> {};

// The accepted side gets the same settings as the dialled one.
TEST_P(AcceptedConnection, HasSettings)
{
    const auto listenAddress = asio::ip::make_address(GetParam());
    if (listenAddress.is_v6() && !ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address ::1 on this machine";
    // Can be set once only, which fits the single connection this test makes.
    std::promise<AcceptedOptions> accepted;
    auto opening = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::uint16_t> {
            // Port 0 lets the kernel choose a free one, so the real port is read back below.
            Listener listener = openListener(io.get_executor(), tcp::endpoint(listenAddress, 0), false);
            // The exception travels through the future and is rethrown by opening.get(), so the
            // listener's error text reaches the test output.
            if (!listener.acceptor)
                throw std::runtime_error(listener.error);
            // Read before the acceptor is moved into the accept loop.
            const std::uint16_t port = listener.acceptor->local_endpoint().port();
            // The handler owns conn, which closes when it returns, so the options are read inside
            // it.
            ConnectionHandler handler = [&](tcp::socket conn, ConnectionSlot) {
                const int fd = conn.native_handle();
                accepted.set_value(
                    AcceptedOptions{intOption(fd, IPPROTO_TCP, TCP_NODELAY), intOption(fd, SOL_SOCKET, SO_KEEPALIVE),
                                    intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                                    intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0,
                                    (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0});
            };
            // Runs on by itself after this coroutine has returned the port. Its cancellation slot
            // is the way to stop it.
            asio::co_spawn(io, acceptConnections(std::move(*listener.acceptor), std::move(handler)),
                           asio::bind_cancellation_slot(stopAccepting.slot(), asio::detached));
            co_return port;
        },
        asio::use_future);
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
    const tcp::endpoint listening(listenAddress, opening.get());
    fixtures::Fd app(::socket(listening.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(app.get(), listening.data(), static_cast<socklen_t>(listening.size())), 0);
    // The handler may have run already; the promise keeps its value until the future is taken.
    auto taking = accepted.get_future();
    ASSERT_EQ(taking.wait_for(10s), std::future_status::ready);
    const AcceptedOptions options = taking.get();

    // The same numbers as in DialedConnectionHasSettings; a change of the settings has to be made
    // in both tests.
    EXPECT_EQ(options.noDelay, 1);
    EXPECT_EQ(options.keepAlive, 1);
    EXPECT_EQ(options.keepIdle, 15);
    EXPECT_EQ(options.keepInterval, 15);
    EXPECT_EQ(options.keepCount, 9);
    EXPECT_TRUE(options.closeOnExec);
    EXPECT_TRUE(options.nonBlocking);
}

// Test names may hold only letters, digits and underscores, so the addresses cannot serve as names
// themselves.
INSTANTIATE_TEST_SUITE_P(Dial, AcceptedConnection, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "Ipv6" : "Ipv4"; });

}  // namespace
