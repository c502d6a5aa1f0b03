// The client binary keeps serving through faults of its peers and of its
// machine: peers that reset, stop reading or never answer; a standard output
// nobody reads; no descriptors left; thousands of connections at once; and it
// answers on 127.0.0.1 only. Each test runs the real binary in a private
// network namespace with a stand-in relay on 127.0.0.1:4000.

#include "private_network.hpp"
#include "running_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fixtures::ClientWithRelay;
using fixtures::Fd;
using fixtures::requestedLine;
using fixtures::resetConnection;
using Clock = std::chrono::steady_clock;

// Closes with a reset rather than an orderly end of stream.

// True when nothing arrives on the descriptor, neither bytes nor an end,
// for the whole time.
bool quietFor(int fd, std::chrono::milliseconds time)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

// The lines of tunnels and accepts when descriptors run out. The system's
// resolver, left without descriptors, may also answer with a failure of its
// own, such as a temporary failure in name resolution.
bool isKnownLine(const std::string& line)
{
    return line == requestedLine() ||
           (line.starts_with("Error connecting to server: dial tcp") && line.ends_with(": Too many open files")) ||
           line.starts_with("Error connecting to server: dial tcp: lookup localhost: getaddrinfo: ") ||
           (line.starts_with("Error accepting connection: accept tcp 127.0.0.1:") &&
            line.ends_with(": accept4: Too many open files"));
}

std::size_t countStarting(const std::vector<std::string>& lines, std::string_view prefix)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

class Robustness : public ClientWithRelay {
protected:
    // After a tunnel has ended: the client holds no more descriptors than
    // before it, a new tunnel works, and its line is the next one, so the
    // ended tunnel printed nothing more.
    void expectCleanEnd(int fdsBefore)
    {
        EXPECT_TRUE(fixtures::eventually([&] { return fixtures::openFds(client->pid()) == fdsBefore; }))
            << "the client still holds " << fixtures::openFds(client->pid()) << " descriptors, not " << fdsBefore;
        Tunnel next = openTunnel();
        ASSERT_TRUE(next.server);
        EXPECT_EQ(client->nextLine(), requestedLine());
        EXPECT_TRUE(carries(next));
    }
};

// --- Peer faults -------------------------------------------------------------

struct MidStreamReset {
    const char* name;
    bool relayResets;  // otherwise the application resets
};

void PrintTo(const MidStreamReset& c, std::ostream* out)
{
    *out << c.name;
}

class ResetMidStream : public Robustness, public testing::WithParamInterface<MidStreamReset> {};

TEST_P(ResetMidStream, EndsTheTunnelSilently)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    const int fdsBefore = fixtures::openFds(client->pid());
    Tunnel tunnel = openTunnel();
    ASSERT_TRUE(tunnel.server);
    EXPECT_EQ(client->nextLine(), requestedLine());
    ASSERT_TRUE(carries(tunnel, 50000));

    // Bytes are under way in both directions when the reset comes.
    fixtures::sendAll(tunnel.app.get(), fixtures::randomBytes(20000, 1));
    fixtures::sendAll(tunnel.server.get(), fixtures::randomBytes(20000, 2));
    Fd& resetting = GetParam().relayResets ? tunnel.server : tunnel.app;
    Fd& other = GetParam().relayResets ? tunnel.app : tunnel.server;
    resetConnection(resetting);

    EXPECT_TRUE(fixtures::receiveUntilClosed(other.get())) << "the other side stayed open";
    expectCleanEnd(fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(PeerFaults, ResetMidStream,
                         testing::Values(MidStreamReset{"Relay", true}, MidStreamReset{"Application", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StuckWrite {
    const char* name;
    bool relayNeverReads;  // otherwise the application never reads
};

void PrintTo(const StuckWrite& c, std::ostream* out)
{
    *out << c.name;
}

class PeerStopsReading : public Robustness, public testing::WithParamInterface<StuckWrite> {};

// The client's write towards the peer that does not read blocks; then the
// other peer goes away. With the client's receive window closed, an orderly
// end of stream cannot even reach it, so the going away is a reset.
TEST_P(PeerStopsReading, AndTheOtherResets_TheTunnelEnds)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    const int fdsBefore = fixtures::openFds(client->pid());
    Tunnel tunnel = openTunnel();
    ASSERT_TRUE(tunnel.server);
    EXPECT_EQ(client->nextLine(), requestedLine());

    Fd& sender = GetParam().relayNeverReads ? tunnel.app : tunnel.server;
    Fd& nonReader = GetParam().relayNeverReads ? tunnel.server : tunnel.app;
    const std::size_t sent = fixtures::sendUntilBlocked(sender.get());
    ASSERT_GT(sent, 0u) << "the client never stopped taking bytes";
    std::printf("[figures] %zu bytes sent before the client's write blocked\n", sent);
    resetConnection(sender);

    // Checked before the non-reader reads anything: reading would unblock
    // the client's write and hide a tunnel that missed the reset.
    EXPECT_TRUE(fixtures::eventually([&] { return fixtures::openFds(client->pid()) == fdsBefore; }))
        << "the tunnel is stuck: the client still holds " << fixtures::openFds(client->pid()) << " descriptors, not "
        << fdsBefore;
    const auto rest = fixtures::receiveUntilClosed(nonReader.get(), 10s);
    ASSERT_TRUE(rest) << "the connection to the peer that does not read stayed open";
    EXPECT_LE(rest->size(), sent);
    expectCleanEnd(fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(PeerFaults, PeerStopsReading,
                         testing::Values(StuckWrite{"RelayNeverReads", true},
                                         StuckWrite{"ApplicationNeverReads", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Urgent data wakes the client's watch for resets too; it must not end the
// tunnel.
TEST_F(Robustness, UrgentDataDoesNotEndTheTunnel)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    Tunnel tunnel = openTunnel();
    ASSERT_TRUE(tunnel.server);
    EXPECT_EQ(client->nextLine(), requestedLine());
    for (const Fd* end : {&tunnel.server, &tunnel.app})
        ASSERT_EQ(::send(end->get(), "!", 1, MSG_OOB), 1);
    EXPECT_TRUE(carries(tunnel, 50000));
    EXPECT_TRUE(carries(tunnel, 50000));
}

// The relay's accept queue is full, so its kernel drops the client's SYNs and
// the connect waits; no time limit of the client's own ends it.
TEST_F(Robustness, BlackHoledRelayLeavesThatTunnelWaitingWhileOthersWork)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    Tunnel working = openTunnel();
    ASSERT_TRUE(working.server);
    EXPECT_EQ(client->nextLine(), requestedLine());

    relay.reset();
    Fd hole = fixtures::listenLoopback(relayPort, 0);
    Fd queued = fixtures::connectTo("127.0.0.1", relayPort, 300ms);
    ASSERT_TRUE(queued);
    ASSERT_FALSE(fixtures::connectTo("127.0.0.1", relayPort, 300ms)) << "the relay's accept queue is not full";

    Fd waiting = fixtures::connectTo("127.0.0.1", port);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(carries(working, 50000));
    EXPECT_TRUE(quietFor(waiting.get(), 1s)) << "the waiting tunnel was closed or got bytes";
    EXPECT_TRUE(carries(working, 50000));
    EXPECT_EQ(client->nextLine(500ms), std::nullopt) << "the waiting tunnel printed a line";

    // Once the relay takes connections again, a retransmitted SYN gets
    // through and the tunnel goes on.
    Fd taken = fixtures::acceptWithin(hole.get());
    ASSERT_TRUE(taken);
    Tunnel late{std::move(waiting), fixtures::acceptWithin(hole.get(), 20s)};
    ASSERT_TRUE(late.server) << "the waiting tunnel gave up";
    EXPECT_EQ(fixtures::receiveExactly(late.server.get(), request.size()), request);
    EXPECT_EQ(client->nextLine(), requestedLine());
    EXPECT_TRUE(carries(late));
}

struct ImmediateClose {
    const char* name;
    bool readsRequest;  // otherwise the close finds the request unread and resets
};

void PrintTo(const ImmediateClose& c, std::ostream* out)
{
    *out << c.name;
}

class RelayClosesAtOnce : public Robustness, public testing::WithParamInterface<ImmediateClose> {};

TEST_P(RelayClosesAtOnce, ClosesTheLocalConnectionWithOneLine)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    const int fdsBefore = fixtures::openFds(client->pid());
    Fd app = fixtures::connectTo("127.0.0.1", port);
    ASSERT_TRUE(app);
    {
        Fd server = fixtures::acceptWithin(relay.get());
        ASSERT_TRUE(server);
        if (GetParam().readsRequest) {
            ASSERT_EQ(fixtures::receiveExactly(server.get(), request.size()), request);
        }
    }
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));

    // Without the request read, the client's writes may meet the reset.
    const auto line = client->nextLine();
    ASSERT_TRUE(line);
    auto failedWrite = [](const std::string& text) {
        return (text.starts_with("Error sending connection request: write tcp 127.0.0.1:") ||
                text.starts_with("Error sending cabang ID: write tcp 127.0.0.1:")) &&
               text.find("->127.0.0.1:4000: write: ") != std::string::npos &&
               (text.ends_with(": Broken pipe") || text.ends_with(": Connection reset by peer"));
    };
    if (GetParam().readsRequest) {
        EXPECT_EQ(*line, requestedLine());
    } else {
        EXPECT_TRUE(*line == requestedLine() || failedWrite(*line)) << *line;
    }
    expectCleanEnd(fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(PeerFaults, RelayClosesAtOnce,
                         testing::Values(ImmediateClose{"AfterReadingTheRequest", true},
                                         ImmediateClose{"BeforeReadingTheRequest", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Standard output ---------------------------------------------------------

struct StandardOutput {
    const char* name;
    fixtures::OutputKind kind;
};

void PrintTo(const StandardOutput& c, std::ostream* out)
{
    *out << c.name;
}

class FullStandardOutput : public Robustness, public testing::WithParamInterface<StandardOutput> {};

// Nobody reads the client's standard output until it is full. A tunnel that
// must print waits; tunnels already relaying, the accept loop and the dialling
// do not. Once it is drained every line is there, whole. A terminal that polls
// writable may have room for less than a line, and a non-blocking pipe refuses
// a write instead of waiting: neither may stop the event loop or lose a line.
TEST_P(FullStandardOutput, StallsOnlyTheTasksThatPrint)
{
    ASSERT_NO_FATAL_FAILURE(startClient({}, GetParam().kind));
    Tunnel relaying = openTunnel();
    ASSERT_TRUE(relaying.server);
    ASSERT_EQ(client->nextLine(), requestedLine());

    // Each tunnel prints its line before it relays, so the first tunnel whose
    // bytes do not pass is the one waiting for room.
    std::size_t printed = 0;
    Tunnel stalled;
    for (; printed < 5000; ++printed) {
        Tunnel tunnel = openTunnel();
        ASSERT_TRUE(tunnel.server);
        fixtures::sendAll(tunnel.app.get(), "x");
        if (fixtures::receiveExactly(tunnel.server.get(), 1, 1s).empty()) {
            stalled = std::move(tunnel);
            break;
        }
    }
    ASSERT_TRUE(stalled.server) << "standard output never filled";
    std::printf("[figures] %zu lines filled standard output\n", printed);

    EXPECT_TRUE(carries(relaying, 50000)) << "a relaying tunnel waited for standard output";
    Tunnel another = openTunnel();
    ASSERT_TRUE(another.server) << "the accept loop or the dialling waited for standard output";
    EXPECT_TRUE(carries(relaying, 50000));

    // The stalled tunnel's line, and the one after it, follow the others.
    for (std::size_t i = 0; i < printed + 2; ++i) {
        const auto line = client->nextLine();
        ASSERT_TRUE(line) << "line " << i << " is missing";
        ASSERT_EQ(*line, requestedLine()) << "line " << i;
    }
    EXPECT_EQ(client->nextLine(300ms), std::nullopt);
    EXPECT_EQ(fixtures::receiveExactly(stalled.server.get(), 1), "x");
    EXPECT_TRUE(carries(stalled));
    EXPECT_TRUE(carries(another));
}

INSTANTIATE_TEST_SUITE_P(Robustness, FullStandardOutput,
                         testing::Values(StandardOutput{"Pipe", fixtures::OutputKind::pipe},
                                         StandardOutput{"NonBlockingPipe", fixtures::OutputKind::nonBlockingPipe},
                                         StandardOutput{"Terminal", fixtures::OutputKind::terminal}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Exhaustion --------------------------------------------------------------

// Local connections the test holds, and the relay's ends of those that
// became tunnels.
struct Flood {
    std::vector<Fd> apps;
    std::vector<bool> closed;  // by the client, without a byte
    std::vector<Fd> servers;

    void open(std::uint16_t port, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            apps.push_back(fixtures::connectTo("127.0.0.1", port));
            closed.push_back(false);
            ASSERT_TRUE(apps.back()) << "local connection " << i << " was refused";
        }
    }

    std::size_t closedCount() const { return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true)); }

    static std::size_t queued(std::uint16_t port) { return fixtures::acceptQueueLength(port).value_or(0); }

    // Takes the relay's new connections and notes the local connections the
    // client has closed. True when none is left in the client's hands: each
    // is a tunnel, closed, or waiting in the accept queue.
    bool observe(int relayFd, std::uint16_t port)
    {
        while (Fd server = fixtures::acceptWithin(relayFd, 0ms))
            servers.push_back(std::move(server));
        for (std::size_t i = 0; i < apps.size(); ++i) {
            pollfd p{apps[i].get(), POLLIN, 0};
            if (!closed[i] && ::poll(&p, 1, 0) == 1) {
                closed[i] = true;
                EXPECT_EQ(fixtures::receiveUntilClosed(apps[i].get()), "") << "bytes on a failed tunnel";
            }
        }
        return servers.size() + closedCount() + queued(port) == apps.size();
    }

    // Nothing reached the relay and no local connection was closed.
    bool untouched(int relayFd) const
    {
        std::vector<pollfd> all{{relayFd, POLLIN, 0}};
        for (std::size_t i = 0; i < apps.size(); ++i)
            if (!closed[i])
                all.push_back({apps[i].get(), POLLIN, 0});
        return ::poll(all.data(), all.size(), 0) == 0;
    }
};

class Exhaustion : public Robustness {
protected:
    static constexpr int fdLimit = 64;

    void startLimitedClient()
    {
        const std::string limit = std::to_string(fdLimit);
        ASSERT_NO_FATAL_FAILURE(startClient({"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"}));
        fdsAtRest = fixtures::openFds(client->pid());
        reader = std::make_unique<fixtures::LineReader>(*client);
    }

    // Starts the client under the limit with only standard input, output and
    // error open, and the descriptor 40 when asked for: whatever the test
    // runner leaks to its children is closed first, so the room the test
    // counts on does not depend on who runs it.
    void startCleanClient(int limit, bool inheritedDescriptor = false)
    {
        std::string shell = R"(for f in /proc/$$/fd/*; do n=${f##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"; done; )";
        if (inheritedDescriptor)
            shell += "exec 40</dev/null; ";
        shell += R"(exec "$@")";
        const std::string nofile = std::to_string(limit);
        ASSERT_NO_FATAL_FAILURE(startClient(
            {"/usr/bin/bash", "-c", shell, "bash", "/usr/bin/prlimit", "--nofile=" + nofile + ":" + nofile, "--"}));
        reader = std::make_unique<fixtures::LineReader>(*client);
    }

    // Opens the connections at once and waits until each is a tunnel, closed,
    // or in the accept queue, with none under way: no new connection reaches
    // the relay for a while.
    void openAndSettle(Flood& flood, std::size_t n)
    {
        ASSERT_NO_FATAL_FAILURE(flood.open(port, n));
        for (std::size_t round = 0;; ++round) {
            ASSERT_LT(round, n) << "the client never stopped taking connections";
            ASSERT_TRUE(fixtures::eventually([&] { return flood.observe(relay.get(), port); }, 30s))
                << flood.servers.size() << " tunnels, " << flood.closedCount() << " closed, " << Flood::queued(port)
                << " waiting";
            if (quietFor(relay.get(), 500ms))
                return;
        }
    }

    // Every line so far is one the tests expect, and each connection that
    // became a tunnel or was failed has its one line.
    void expectLinesAccountFor(const Flood& flood)
    {
        const std::size_t served = flood.servers.size(), failed = flood.closedCount();
        std::vector<std::string> lines;
        EXPECT_TRUE(fixtures::eventually([&] {
            lines = reader->lines();
            return countStarting(lines, "Requested connection") + countStarting(lines, "Error connecting") >=
                   served + failed;
        }));
        for (const std::string& line : lines)
            EXPECT_PRED1(isKnownLine, line);
        EXPECT_EQ(countStarting(lines, "Requested connection"), served);
        EXPECT_EQ(countStarting(lines, "Error connecting to server:"), failed);
    }

    struct Window {
        double cpuSeconds;
        std::vector<std::string> lines;
    };

    // What the client spends and writes over a stretch of time.
    Window measure(std::chrono::seconds length)
    {
        const std::size_t linesBefore = reader->lines().size();
        const double cpuBefore = fixtures::cpuSeconds(client->pid());
        std::this_thread::sleep_for(length);  // a measurement window; nothing to await
        Window window{fixtures::cpuSeconds(client->pid()) - cpuBefore, reader->lines()};
        window.lines.erase(window.lines.begin(), window.lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
        const double seconds = static_cast<double>(length.count());
        std::printf("[figures] over %.0f s: %.3f s of CPU (%.4f of a core), %zu lines (%.1f per second)\n", seconds,
                    window.cpuSeconds, window.cpuSeconds / seconds, window.lines.size(),
                    static_cast<double>(window.lines.size()) / seconds);
        return window;
    }

    // Closes every connection. Once the client has worked through its
    // accept queue, each local connection has had exactly one line, the
    // client holds what it held at rest, and a new tunnel is served normally.
    void expectRecovery(Flood& flood)
    {
        const std::size_t connections = flood.apps.size();
        const auto start = Clock::now();
        flood = {};
        EXPECT_TRUE(fixtures::eventually([&] { return Flood::queued(port) == 0; }, 60s));
        EXPECT_TRUE(fixtures::eventually([&] { return fixtures::openFds(client->pid()) == fdsAtRest; }, 20s))
            << "the client holds " << fixtures::openFds(client->pid()) << " descriptors, not " << fdsAtRest;
        std::vector<std::string> lines;
        EXPECT_TRUE(fixtures::eventually([&] {
            lines = reader->lines();
            return countStarting(lines, "Requested") + countStarting(lines, "Error connecting") >= connections;
        }));
        EXPECT_EQ(countStarting(lines, "Requested") + countStarting(lines, "Error connecting"), connections);
        for (const std::string& line : lines)
            EXPECT_PRED1(isKnownLine, line);
        std::printf("[figures] %zu connections accounted for %.1f s after they closed\n", connections,
                    std::chrono::duration<double>(Clock::now() - start).count());

        // The tunnels of connections closed while queued reached the relay
        // too; they are not the new one.
        while (fixtures::acceptWithin(relay.get(), 300ms)) {
        }
        Tunnel fresh = openTunnel();
        ASSERT_TRUE(fresh.server);
        EXPECT_TRUE(carries(fresh));
        lines = reader->waitForLines(lines.size() + 1);
        EXPECT_EQ(lines.back(), requestedLine());
        EXPECT_TRUE(fixtures::isRunning(client->pid()));
    }

    int fdsAtRest = 0;
    std::unique_ptr<fixtures::LineReader> reader;
};

// 1,000 local connections at once against 64 descriptors, with a relay that
// takes every connection: the client accepts only as many as it can also
// dial, and the rest wait in the accept queue, quietly and cheaply, instead of
// being accepted only to fail.
TEST_F(Exhaustion, AtTheLimitConnectionsWaitInTheQueueAndAreServedAfter)
{
    ASSERT_NO_FATAL_FAILURE(startLimitedClient());
    Flood flood;
    ASSERT_NO_FATAL_FAILURE(openAndSettle(flood, 1000));
    std::printf("[figures] 1000 connections at %d descriptors: %zu tunnels, %zu closed, %zu waiting\n", fdLimit,
                flood.servers.size(), flood.closedCount(), Flood::queued(port));
    EXPECT_EQ(flood.closedCount(), 0u) << "connections were accepted only to fail";
    EXPECT_GT(Flood::queued(port), 0u) << "the limit was never reached";
    expectLinesAccountFor(flood);

    const std::size_t waiting = Flood::queued(port);
    const Window window = measure(5s);
    EXPECT_TRUE(flood.untouched(relay.get())) << "a connection was served or closed without descriptors";
    EXPECT_EQ(Flood::queued(port), waiting);
    EXPECT_LT(window.cpuSeconds / 5, 0.05) << "the client spins while it waits for descriptors";
    EXPECT_EQ(window.lines, std::vector<std::string>{}) << "the client writes while it waits for descriptors";

    ASSERT_NO_FATAL_FAILURE(expectRecovery(flood));
}

// The limit freed at once, with the queue full of connections that closed
// while they waited: a connection made right then is served, not accepted
// while the dead ones' tunnels hold every descriptor and then failed at its
// dial.
TEST_F(Exhaustion, AConnectionMadeAsTheLimitIsFreedIsServed)
{
    ASSERT_NO_FATAL_FAILURE(startLimitedClient());
    constexpr std::size_t held = 100;
    Flood flood;
    ASSERT_NO_FATAL_FAILURE(openAndSettle(flood, held));
    ASSERT_GT(Flood::queued(port), 0u) << "the limit was never reached";
    EXPECT_EQ(flood.closedCount(), 0u) << "connections were accepted only to fail";
    flood = {};

    // It sends a tag at once; the dead ones' tunnels carry the request alone.
    const std::string tag = "fresh";
    Tunnel fresh{fixtures::connectTo("127.0.0.1", port), {}};
    ASSERT_TRUE(fresh.app);
    fixtures::sendAll(fresh.app.get(), tag);
    for (std::size_t i = 0; i <= held && !fresh.server; ++i) {
        Fd server = fixtures::acceptWithin(relay.get(), 10s);
        ASSERT_TRUE(server) << "the new connection never reached the relay";
        if (fixtures::receiveExactly(server.get(), request.size() + tag.size()) == request + tag)
            fresh.server = std::move(server);
    }
    ASSERT_TRUE(fresh.server) << "the new connection was not served";
    EXPECT_TRUE(carries(fresh));
    const std::vector<std::string> lines = reader->waitForLines(held + 1);
    EXPECT_EQ(lines.size(), held + 1);
    for (const std::string& line : lines)
        EXPECT_EQ(line, requestedLine());
}

// When descriptors run out all the same, here because the limit drops below
// what the client counts on, accepting fails: the client retries ever more
// slowly rather than spin, and each connection still gets its one line.
TEST_F(Exhaustion, WhenAcceptingFailsTheClientPausesAndServesAgainAfter)
{
    ASSERT_NO_FATAL_FAILURE(startLimitedClient());
    Flood flood;
    ASSERT_NO_FATAL_FAILURE(openAndSettle(flood, 3));
    ASSERT_EQ(flood.servers.size(), 3u);
    const pid_t pid = client->pid();
    ASSERT_TRUE(fixtures::limitOpenFiles(pid, static_cast<unsigned long>(fixtures::lowestFreeFd(pid))));

    ASSERT_NO_FATAL_FAILURE(flood.open(port, 100));
    ASSERT_TRUE(fixtures::eventually([&] { return Flood::queued(port) == 100; }))
        << "the accept queue holds " << Flood::queued(port);
    // Past the first, short pauses: the first nine failures take 1.3 s.
    ASSERT_GE(reader->waitForLines(flood.servers.size() + 9).size(), flood.servers.size() + 9);
    const Window window = measure(5s);
    EXPECT_TRUE(flood.untouched(relay.get())) << "a connection was served or closed without descriptors";
    EXPECT_EQ(Flood::queued(port), 100u);
    EXPECT_LT(window.cpuSeconds / 5, 0.05) << "the client spins while it cannot accept";
    EXPECT_GE(window.lines.size(), 2u) << "the client stopped retrying its accept";
    EXPECT_LE(window.lines.size(), 12u) << "the client floods its output";
    for (const std::string& line : window.lines)
        EXPECT_TRUE(line.starts_with("Error accepting connection:")) << line;

    ASSERT_NO_FATAL_FAILURE(expectRecovery(flood));
}

// Bulk moves leave the client holding pipes. They come out of the same count
// as the connections: eight tunnels move 4 MiB each way to slow readers that
// only start reading once the client's writes block, then stay open; 17 further
// tunnels (25 in all, what 64 descriptors allow) are each served once there is
// room, none fails for want of a descriptor, and no accept fails. With one
// descriptor more, inherited from the parent and far above the others, one
// tunnel fewer fits: the last waits until a bulk tunnel ends.
struct BulkCase {
    const char* name;
    bool inheritedDescriptor;
    bool arriveDuringTheMoves;  // otherwise once the bulk tunnels are idle
};

void PrintTo(const BulkCase& c, std::ostream* out)
{
    *out << c.name;
}

class PipesAtTheLimit : public Exhaustion, public testing::WithParamInterface<BulkCase> {
protected:
    static constexpr std::size_t bulkTunnels = 8;
    static constexpr std::size_t further = 17;
    static constexpr std::size_t moved = std::size_t{4} << 20;

    // What each end of the bulk tunnels has sent and received.
    struct End {
        int fd;
        std::size_t sent = 0;
        std::size_t received = 0;
    };

    // Sends on every end without reading until the client stops taking
    // bytes; with reading, goes on until every end has sent and received all.
    static bool pump(std::vector<End>& ends, bool read)
    {
        const std::string chunk = fixtures::randomBytes(65536, 3);
        std::vector<char> buffer(65536);
        const auto deadline = Clock::now() + 60s;
        for (;;) {
            std::vector<pollfd> ready;
            for (const End& end : ends) {
                const short events =
                    static_cast<short>((end.sent < moved ? POLLOUT : 0) | (read && end.received < moved ? POLLIN : 0));
                ready.push_back({end.fd, events, 0});
            }
            const bool done = std::all_of(ready.begin(), ready.end(), [](const pollfd& p) { return p.events == 0; });
            if (done)
                return true;
            const int n = ::poll(ready.data(), ready.size(), read ? fixtures::remainingMs(deadline) : 500);
            if (n < 0)
                return false;
            if (n == 0)
                return !read;  // without reading: the client has stopped taking bytes
            for (std::size_t i = 0; i < ends.size(); ++i) {
                End& end = ends[i];
                if (ready[i].revents & POLLOUT) {
                    const ssize_t sent = ::send(end.fd, chunk.data(), std::min(chunk.size(), moved - end.sent),
                                                MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent > 0)
                        end.sent += static_cast<std::size_t>(sent);
                }
                if (ready[i].revents & POLLIN) {
                    const ssize_t received = ::recv(end.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (received == 0)
                        return false;
                    if (received > 0)
                        end.received += static_cast<std::size_t>(received);
                }
                if (ready[i].revents & (POLLERR | POLLHUP))
                    return false;
            }
        }
    }
};

TEST_P(PipesAtTheLimit, EveryFurtherTunnelIsServedOnceThereIsRoomAndNoneFails)
{
    ASSERT_NO_FATAL_FAILURE(startCleanClient(fdLimit, GetParam().inheritedDescriptor));
    // Numbers at or above the limit take no room under it: only those below
    // count. Two descriptors per tunnel, and four kept for name lookups.
    const int atRest = fixtures::openFdsBelow(client->pid(), fdLimit);
    // Whatever the number of cores: the event loops keep their descriptors
    // to what the limit leaves room for.
    EXPECT_LE(atRest, GetParam().inheritedDescriptor ? 13 : 12);
    const std::size_t fit = static_cast<std::size_t>(fdLimit - 4 - atRest) / 2;
    ASSERT_GE(fit, bulkTunnels + further - 1) << atRest << " descriptors open at rest";
    const int pipesAtRest = fixtures::openPipes(client->pid());

    // Slow readers: small receive buffers make the client's writes block
    // while its pipes hold bytes, as they do towards a slow network.
    const int small = 16384;
    auto readSlowly = [&](int fd) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small); };
    readSlowly(relay.get());  // the relay's accepted ends inherit it
    std::vector<Tunnel> bulk;
    std::vector<End> ends;
    for (std::size_t i = 0; i < bulkTunnels; ++i) {
        bulk.push_back(openTunnel());
        ASSERT_TRUE(bulk.back().server);
        readSlowly(bulk.back().app.get());
    }
    for (const Tunnel& tunnel : bulk)
        for (const Fd* end : {&tunnel.app, &tunnel.server})
            ends.push_back({end->get()});
    ASSERT_TRUE(pump(ends, false));

    Flood flood;
    auto moveTheRest = [&] { ASSERT_TRUE(pump(ends, true)) << "a bulk tunnel ended or stalled"; };
    if (GetParam().arriveDuringTheMoves) {
        std::printf("[figures] %d pipe descriptors held while the moves are under way\n",
                    fixtures::openPipes(client->pid()) - pipesAtRest);
        ASSERT_NO_FATAL_FAILURE(flood.open(port, further));
        ASSERT_NO_FATAL_FAILURE(moveTheRest());
    } else {
        ASSERT_NO_FATAL_FAILURE(moveTheRest());
        const int pipes = fixtures::openPipes(client->pid()) - pipesAtRest;
        std::printf("[figures] %d pipe descriptors held by the idle client\n", pipes);
        ASSERT_GT(pipes, 0) << "the bulk moves took no pipe";
        ASSERT_NO_FATAL_FAILURE(flood.open(port, further));
    }

    // Bulk tunnels end one at a time, each once the others are served.
    std::size_t ended = 0;
    std::size_t servedBeside = 0;  // while every bulk tunnel is open
    for (;;) {
        ASSERT_TRUE(fixtures::eventually([&] { return flood.observe(relay.get(), port); }, 30s));
        if (flood.servers.size() + flood.closedCount() == further)
            break;
        if (!quietFor(relay.get(), 1s))
            continue;  // more are on their way
        if (ended == 0)
            servedBeside = flood.servers.size();
        ASSERT_LT(ended, bulkTunnels) << "the further tunnels were not served with every bulk tunnel ended";
        bulk[ended++] = {};
    }
    if (ended == 0)
        servedBeside = flood.servers.size();
    std::printf("[figures] %d descriptors at rest: %zu of %zu further tunnels served beside the bulk ones, %zu bulk "
                "tunnels ended to make room for the rest\n",
                atRest, servedBeside, further, ended);
    EXPECT_EQ(flood.closedCount(), 0u) << "tunnels failed for want of a descriptor";
    EXPECT_EQ(servedBeside, std::min(further, fit - bulkTunnels));
    EXPECT_EQ(flood.servers.size(), further);
    for (const Fd& server : flood.servers)
        EXPECT_EQ(fixtures::receiveExactly(server.get(), request.size()), request);
    const std::vector<std::string> lines = reader->waitForLines(bulkTunnels + further);
    EXPECT_EQ(lines.size(), bulkTunnels + further);
    for (const std::string& line : lines)
        EXPECT_EQ(line, requestedLine());
}

INSTANTIATE_TEST_SUITE_P(Exhaustion, PipesAtTheLimit,
                         testing::Values(BulkCase{"AfterTheMoves", false, false},
                                         BulkCase{"DuringTheMoves", false, true},
                                         BulkCase{"InheritedDescriptorAfterTheMoves", true, false},
                                         BulkCase{"InheritedDescriptorDuringTheMoves", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A limit just above what the client holds at start leaves the first
// connection room for itself but not for the descriptors its name lookup may
// hold, and nothing else is taken that could make room: each connection is
// still dialled, or ended with its line, and the next one is served.
class JustAboveTheLimit : public Exhaustion, public testing::WithParamInterface<int> {
protected:
    enum class Outcome { dialled, endedWithLine, none };

    // Opens a local connection and waits for its tunnel to reach the relay or
    // for its line and its close; then closes both ends.
    Outcome serveOne(std::size_t linesBefore)
    {
        Fd app = fixtures::connectTo("127.0.0.1", port);
        if (!app)
            return Outcome::none;
        std::vector<std::string> lines = reader->waitForLines(linesBefore + 1, 10s);
        if (lines.size() <= linesBefore)
            return Outcome::none;
        const std::string& line = lines[linesBefore];
        if (line == requestedLine()) {
            Fd server = fixtures::acceptWithin(relay.get(), 5s);
            if (!server || fixtures::receiveExactly(server.get(), request.size()) != request)
                return Outcome::none;
            return Outcome::dialled;
        }
        if (!line.starts_with("Error connecting to server: ")) {
            ADD_FAILURE() << line;
            return Outcome::none;
        }
        const std::optional<std::string> received = fixtures::receiveUntilClosed(app.get());
        return received && received->empty() ? Outcome::endedWithLine : Outcome::none;
    }
};

TEST_P(JustAboveTheLimit, EachConnectionIsDialledOrEndedWithItsLine)
{
    // What the client holds at start under a limit this low, learnt from a
    // client of its own.
    constexpr int probeLimit = 32;
    ASSERT_NO_FATAL_FAILURE(startCleanClient(probeLimit));
    const int atStart = fixtures::openFdsBelow(client->pid(), probeLimit);
    reader.reset();
    client.reset();

    const int limit = atStart + GetParam();
    ASSERT_NO_FATAL_FAILURE(startCleanClient(limit));
    ASSERT_EQ(fixtures::openFdsBelow(client->pid(), limit), atStart);
    for (std::size_t connection = 0; connection < 3; ++connection) {
        const Outcome outcome = serveOne(connection);
        EXPECT_NE(outcome, Outcome::none) << "connection " << connection << " was neither dialled nor ended, "
                                          << atStart << " descriptors at start, limit " << limit;
        if (outcome == Outcome::none)
            break;
        // Its descriptors come back before the next one is opened.
        EXPECT_TRUE(fixtures::eventually([&] { return fixtures::openFdsBelow(client->pid(), limit) == atStart; }));
    }
    std::printf("[figures] limit %d with %d descriptors at start: %s\n", limit, atStart,
                reader->lines().empty() ? "no line" : reader->lines().back().c_str());
    EXPECT_TRUE(fixtures::isRunning(client->pid()));
}

INSTANTIATE_TEST_SUITE_P(Exhaustion, JustAboveTheLimit, testing::Range(1, 8),
                         [](const auto& info) { return "Above" + std::to_string(info.param); });

// --- Accepting fails for good -------------------------------------------------

class BrokenListener : public Robustness, public testing::WithParamInterface<StandardOutput> {};

// The listener stops listening under the client (the test shuts it down
// through a copy of the descriptor): no retry mends that. The client says so
// and ends with status 1, so that a supervisor starts it again; its line is
// out first, also on a terminal, where the writer thread writes it.
TEST_P(BrokenListener, EndsTheProcessWithStatusOneAfterItsLine)
{
    ASSERT_NO_FATAL_FAILURE(startClient({}, GetParam().kind));
    Tunnel tunnel = openTunnel();
    ASSERT_TRUE(tunnel.server);
    ASSERT_EQ(client->nextLine(), requestedLine());

    const Fd listener = fixtures::listenerOf(client->pid(), port);
    ASSERT_TRUE(listener) << "cannot take the client's listener";
    ASSERT_EQ(::shutdown(listener.get(), SHUT_RD), 0);
    EXPECT_EQ(client->nextLine(), "Error accepting connection: accept tcp 127.0.0.1:" + std::to_string(port) +
                                      ": accept4: Invalid argument");
    EXPECT_EQ(client->waitExit(), fixtures::exitedWith(1));
    EXPECT_TRUE(fixtures::receiveUntilClosed(tunnel.app.get())) << "the tunnel outlived the process";
}

INSTANTIATE_TEST_SUITE_P(Robustness, BrokenListener,
                         testing::Values(StandardOutput{"Pipe", fixtures::OutputKind::pipe},
                                         StandardOutput{"Terminal", fixtures::OutputKind::terminal}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Many at once ------------------------------------------------------------

TEST_F(Robustness, TwoThousandConnectionsAtOnceEachGetTheirOwnServerConnection)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    fixtures::LineReader reader(*client);
    constexpr std::size_t connections = 2000;
    auto tag = [](std::size_t i) {
        char text[9];
        std::snprintf(text, sizeof text, "%08zu", i);
        return std::string(text);
    };

    // Each application sends its tag at once, before any tunnel is set up.
    std::vector<Fd> apps;
    for (std::size_t i = 0; i < connections; ++i) {
        apps.push_back(fixtures::connectTo("127.0.0.1", port));
        ASSERT_TRUE(apps.back()) << "local connection " << i << " was refused";
        fixtures::sendAll(apps.back().get(), tag(i));
    }

    std::map<std::string, Fd> serverByTag;
    for (std::size_t i = 0; i < connections; ++i) {
        Fd server = fixtures::acceptWithin(relay.get(), 30s);
        ASSERT_TRUE(server) << "only " << i << " connections reached the relay";
        const std::string received = fixtures::receiveExactly(server.get(), request.size() + 8);
        ASSERT_EQ(received.substr(0, request.size()), request);
        const std::string receivedTag = received.substr(request.size());
        ASSERT_TRUE(serverByTag.emplace(receivedTag, std::move(server)).second)
            << "two server connections carry tag " << receivedTag;
    }
    for (auto& [receivedTag, server] : serverByTag)
        fixtures::sendAll(server.get(), "reply to " + receivedTag);
    for (std::size_t i = 0; i < connections; ++i)
        ASSERT_EQ(fixtures::receiveExactly(apps[i].get(), 17), "reply to " + tag(i));

    const auto lines = reader.waitForLines(connections);
    EXPECT_EQ(lines.size(), connections);
    EXPECT_EQ(countStarting(lines, requestedLine()), connections);
}

// --- Who may connect, what is read ------------------------------------------

TEST_F(Robustness, ListenerRefusesTheMachinesOtherAddresses)
{
    static const bool added = fixtures::addLoopbackAddress("10.9.8.7");
    ASSERT_TRUE(added) << "cannot give this network namespace a second address";
    ASSERT_NO_FATAL_FAILURE(startClient());
    EXPECT_FALSE(fixtures::connectTo("10.9.8.7", port)) << "10.9.8.7 was served";
    EXPECT_TRUE(fixtures::connectTo("127.0.0.1", port));
}

// The binary does not even link the calls that read the environment or open
// files; only the system's resolver, inside getaddrinfo, reads its own files.
TEST(Confinement, ClientCallsNothingThatReadsTheEnvironmentOrFiles)
{
    fixtures::Process nm("/usr/bin/nm", {"nm", "--dynamic", "--undefined-only", CLIENT_BINARY});
    const auto finished = nm.finish();
    ASSERT_EQ(finished.status, fixtures::exitedWith(0)) << finished.err;
    const std::set<std::string> forbidden{
        "getenv",   "secure_getenv", "__secure_getenv", "environ", "__environ", "open",    "open64",  "openat",
        "openat64", "fopen",         "fopen64",         "freopen", "creat",     "creat64", "opendir", "readlink"};
    std::istringstream symbols(finished.out);
    std::size_t count = 0;
    for (std::string type, name; symbols >> type >> name; ++count)
        EXPECT_FALSE(forbidden.count(name.substr(0, name.find('@')))) << "the client calls " << name;
    EXPECT_GT(count, 10u) << "nm listed too little:\n" << finished.out;
}

}  // namespace
