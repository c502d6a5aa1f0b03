// Drives a client built for another machine from this side, through the
// program that runs it here: the Windows build under Wine, the ARM builds
// under qemu-user. Its exact output and exit status, and real tunnels through
// a stand-in relay on 127.0.0.1:4000. CLIENT_EXE names the client and
// CLIENT_LAUNCHER the launcher's full path and its options, separated by
// spaces (for Wine, WINEPREFIX names its prefix). RELAY_SERVER_EXE, when
// set, names the relay server built for the same machine, run between the
// client and a stand-in branch.
// The relay port is fixed, so this process first moves into a network
// namespace of its own; Wine's server creates the sockets of its programs, so
// it is started here, inside that namespace, and must not run already.

#include "private_network.hpp"
#include "process.hpp"
#include "running_client.hpp"
#include "sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fixtures::exitedWith;
using fixtures::Fd;
using fixtures::Frozen;
using fixtures::Process;
using fixtures::resetConnection;

constexpr std::uint16_t relayPort = 4000;
// A Wine or qemu process starts in a fraction of a second once Wine's
// session runs, but a loaded machine can stretch that.
constexpr auto startTimeout = 30s;

const std::string usage = "Usage: client [--port=<port>] <cabang_id>\n";
const std::string helpBody = "  -port int\n    \tPort to listen on (default: 3310) (default 3310)\n";

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string clientExe()
{
    return environmentValue("CLIENT_EXE");
}

std::vector<std::string> launcher()
{
    std::istringstream in(environmentValue("CLIENT_LAUNCHER"));
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

bool launchedByWine()
{
    const auto words = launcher();
    return !words.empty() && std::filesystem::path(words.front()).filename() == "wine";
}

std::string launcherProgram()
{
    const auto words = launcher();
    return words.empty() ? "" : words.front();
}

// The launcher's command line for a program with the arguments.
std::vector<std::string> launchedArgv(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = launcher();
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> exeArgv(const std::vector<std::string>& args)
{
    return launchedArgv(clientExe(), args);
}

// Four MiB each way at once, both arriving unchanged.
void exchangeBulk(const Fd& one, const Fd& other)
{
    const std::string up = fixtures::randomBytes(4 << 20, 11);
    const std::string down = fixtures::randomBytes(4 << 20, 12);
    fixtures::limitSendWait(one.get(), 60s);
    fixtures::limitSendWait(other.get(), 60s);
    auto uploading = std::async(std::launch::async, [&] { fixtures::sendAll(one.get(), up); });
    auto downloading = std::async(std::launch::async, [&] { fixtures::sendAll(other.get(), down); });
    auto atOther =
        std::async(std::launch::async, [&] { return fixtures::receiveExactly(other.get(), up.size(), 60s); });
    const std::string atOne = fixtures::receiveExactly(one.get(), down.size(), 60s);
    EXPECT_NO_THROW(uploading.get());
    EXPECT_NO_THROW(downloading.get());
    EXPECT_TRUE(atOther.get() == up) << "the upload arrived changed";
    EXPECT_TRUE(atOne == down) << "the download arrived changed (" << atOne.size() << " bytes)";
}

std::string listeningLine(std::uint16_t port)
{
    return "Client listening on 127.0.0.1:" + std::to_string(port);
}

std::string requestedLine(const std::string& id)
{
    return "Requested connection to Cabang with ID: " + id;
}

// The Wine session of the whole run, started in this network namespace.
class WineSession : public testing::Environment {
public:
    void SetUp() override { run("start"); }
    void TearDown() override { run("stop"); }

private:
    static void run(const std::string& action)
    {
        Process session("/bin/sh", {"sh", WINE_SESSION_SCRIPT, action});
        const auto finished = session.finish(300s);
        ASSERT_EQ(finished.status, exitedWith(0)) << "wine-session " << action << ": " << finished.err;
    }
};

const auto* const wineSession = launchedByWine() ? testing::AddGlobalTestEnvironment(new WineSession) : nullptr;

class CrossClient : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(clientExe().empty()) << "CLIENT_EXE names no client";
        ASSERT_TRUE(launcherProgram().starts_with("/")) << "CLIENT_LAUNCHER names no launcher by its full path";
    }
};

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string errFirstLine;  // before the help text, when there is one
    bool help;
    int status;
};

void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class CrossClientExits : public CrossClient, public testing::WithParamInterface<ExitCase> {};

// The help names the program as the system passed it, so only that part is
// free.
TEST_P(CrossClientExits, WithExactOutputAndStatus)
{
    const ExitCase& c = GetParam();
    Process client(launcherProgram(), exeArgv(c.args));
    const auto finished = client.finish(startTimeout);
    ASSERT_TRUE(finished.status) << "the client still runs";
    EXPECT_EQ(*finished.status, exitedWith(c.status));
    EXPECT_EQ(finished.out, c.out);
    if (!c.help) {
        EXPECT_EQ(finished.err, c.errFirstLine);
        return;
    }
    ASSERT_TRUE(finished.err.starts_with(c.errFirstLine + "Usage of ")) << finished.err;
    const std::string help = finished.err.substr(c.errFirstLine.size());
    const std::size_t nameEnd = help.find(":\n");
    ASSERT_NE(nameEnd, std::string::npos) << help;
    EXPECT_TRUE(help.substr(0, nameEnd).ends_with(std::filesystem::path(clientExe()).filename().string())) << help;
    EXPECT_EQ(help.substr(nameEnd + 2), helpBody);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CrossClientExits,
    testing::Values(
        ExitCase{"NoArgument", {}, usage, "", false, 2}, ExitCase{"TwoArguments", {"ABC", "DEF"}, usage, "", false, 2},
        ExitCase{"ShortHelp", {"-h"}, "", "", true, 0},
        ExitCase{"BadValue", {"--port=x", "ABC"}, "", "invalid value \"x\" for flag -port: parse error\n", true, 2},
        ExitCase{"UnknownFlag", {"-P", "ABC"}, "", "flag provided but not defined: -P\n", true, 2},
        ExitCase{"PortOutOfRange",
                 {"--port=65536", "ABC"},
                 "Error listening on 127.0.0.1:65536 : listen tcp: address 65536: invalid port\n",
                 "",
                 false,
                 1}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// The system's message follows the step; it must end without a line break.
TEST_F(CrossClient, PortInUseFailsWithTheBindError)
{
    Fd occupant = fixtures::listenLoopback();
    const std::string port = std::to_string(fixtures::localPort(occupant.get()));
    Process client(launcherProgram(), exeArgv({"--port=" + port, "ABC"}));
    const auto finished = client.finish(startTimeout);
    ASSERT_TRUE(finished.status) << "the client still runs";
    EXPECT_EQ(*finished.status, exitedWith(1));
    const std::string prefix = "Error listening on 127.0.0.1:" + port + " : listen tcp 127.0.0.1:" + port + ": bind: ";
    EXPECT_TRUE(finished.out.starts_with(prefix)) << finished.out;
    EXPECT_GT(finished.out.size(), prefix.size() + 1) << finished.out;
    EXPECT_EQ(finished.out.find('\r'), std::string::npos) << finished.out;
    EXPECT_EQ(finished.out.find('\n'), finished.out.size() - 1) << finished.out;
    EXPECT_EQ(finished.err, "");
}

// A client on a free port with a relay on the fixed port; every line read
// from its output is checked to end in LF alone.
class RunningCrossClient : public CrossClient {
protected:
    void SetUp() override
    {
        CrossClient::SetUp();
        if (!fixtures::privateNetworkProblem().empty())
            GTEST_SKIP() << "needs a private network namespace: " << fixtures::privateNetworkProblem();
        relay = fixtures::listenLoopback(relayPort, 512);
    }

    void startClient(const std::string& id)
    {
        Fd probe = fixtures::listenLoopback();
        port = fixtures::localPort(probe.get());
        probe.reset();
        client.emplace(launcherProgram(), exeArgv({"--port=" + std::to_string(port), id}));
        ASSERT_EQ(nextLine(startTimeout), listeningLine(port));
    }

    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = fixtures::defaultTimeout)
    {
        auto line = client->nextLine(timeout);
        if (line) {
            EXPECT_FALSE(line->ends_with("\r")) << "a CR before the LF";
        }
        return line;
    }

    struct Tunnel {
        Fd app;
        Fd server;
    };

    // A local connection whose tunnel reached the relay; bytes sent before the
    // relay accepts must come after the 20-byte request.
    void openTunnel(Tunnel& tunnel, const std::string& request, std::string_view early = {})
    {
        tunnel.app = fixtures::connectTo("127.0.0.1", port);
        ASSERT_TRUE(tunnel.app) << "the client refused the local connection";
        fixtures::sendAll(tunnel.app.get(), early);
        tunnel.server = fixtures::acceptWithin(relay.get());
        ASSERT_TRUE(tunnel.server) << "no connection reached the relay";
        EXPECT_EQ(fixtures::receiveExactly(tunnel.server.get(), request.size() + early.size()),
                  request + std::string(early));
    }

    std::optional<Process> client;
    std::uint16_t port = 0;
    Fd relay;
};

TEST_F(RunningCrossClient, RequestPrecedesDataAndFourMebibytesCrossEachWay)
{
    ASSERT_NO_FATAL_FAILURE(startClient("ABC"));
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "CONNABC0000000000000", "early bytes"));
    EXPECT_EQ(nextLine(), requestedLine("ABC0000000000000"));
    exchangeBulk(tunnel.app, tunnel.server);
}

TEST_F(RunningCrossClient, EitherSideClosingEndsTheTunnel)
{
    ASSERT_NO_FATAL_FAILURE(startClient("ABC"));
    for (bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses ? "the relay closes" : "the application closes");
        Tunnel tunnel;
        ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "CONNABC0000000000000"));
        EXPECT_EQ(nextLine(), requestedLine("ABC0000000000000"));
        Fd& ender = serverCloses ? tunnel.server : tunnel.app;
        Fd& other = serverCloses ? tunnel.app : tunnel.server;
        fixtures::sendAll(ender.get(), "last words");
        ender.reset();
        EXPECT_EQ(fixtures::receiveUntilClosed(other.get()), "last words");
    }
}

TEST_F(RunningCrossClient, ManyTunnelsAtOnce)
{
    constexpr int count = 100;
    ASSERT_NO_FATAL_FAILURE(startClient("ABC"));
    std::vector<Tunnel> tunnels(count);
    for (Tunnel& tunnel : tunnels)
        ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "CONNABC0000000000000"));
    // The relay took them in the order they came, but both ends are checked
    // against each other by a payload unique to each tunnel.
    for (int i = 0; i < count; ++i) {
        const std::string up = "up " + std::to_string(i);
        fixtures::sendAll(tunnels[i].app.get(), up);
        EXPECT_EQ(fixtures::receiveExactly(tunnels[i].server.get(), up.size()), up);
        const std::string down = "down " + std::to_string(i);
        fixtures::sendAll(tunnels[i].server.get(), down);
        EXPECT_EQ(fixtures::receiveExactly(tunnels[i].app.get(), down.size()), down);
    }
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(nextLine(), requestedLine("ABC0000000000000")) << "line " << i;
}

// Windows gives the identifier as a wide command line: its UTF-8 bytes go to
// the relay, cut or padded by bytes as on Linux.
TEST_F(RunningCrossClient, NonAsciiIdentifierTravelsAsUtf8)
{
    const std::string id = "Z\xc3\xbcrich-\xe6\x94\xaf\xe5\xba\x97";  // 14 bytes
    const std::string sent = id + "00";
    ASSERT_NO_FATAL_FAILURE(startClient(id));
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "CONN" + sent));
    EXPECT_EQ(nextLine(), requestedLine(sent));
}

TEST_F(RunningCrossClient, RelayDownClosesTheLocalConnectionWithOneLine)
{
    relay.reset();
    ASSERT_NO_FATAL_FAILURE(startClient("ABC"));
    Fd app = fixtures::connectTo("127.0.0.1", port);
    ASSERT_TRUE(app);
    EXPECT_TRUE(fixtures::closedWithoutData(app.get(), 30s));
    const auto line = nextLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("Error connecting to server: dial tcp ")) << *line;
    EXPECT_NE(line->find(":4000: connect: "), std::string::npos) << *line;
}

// Peers that misbehave: urgent data, resets right after bytes, a peer that
// never reads while the other resets or answers and ends.
class HostileCrossPeer : public RunningCrossClient {
protected:
    void SetUp() override
    {
        RunningCrossClient::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(startClient("ABC"));
    }

    void open(Tunnel& tunnel)
    {
        ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "CONNABC0000000000000"));
        EXPECT_EQ(nextLine(), requestedLine("ABC0000000000000"));
    }

    // The client's CPU time over a window in which nothing is sent: a client
    // that spins takes most of a core, an idle one next to nothing.
    double cpuWhileQuiet() const
    {
        const double before = fixtures::cpuSeconds(client->pid());
        std::this_thread::sleep_for(500ms);  // a measurement window; nothing to await
        return fixtures::cpuSeconds(client->pid()) - before;
    }
};

constexpr double idleCpuSeconds = 0.05;

// The kernel's state of the client's end of fd's connection, as this
// namespace's table of sockets shows it.
std::optional<int> stateOfPeerEnd(int fd)
{
    sockaddr_in peer{};
    sockaddr_in own{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return std::nullopt;
    size = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0)
        return std::nullopt;
    char wanted[32];
    char wantedRemote[32];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
    std::snprintf(wantedRemote, sizeof wantedRemote, "%08X:%04X", own.sin_addr.s_addr, ntohs(own.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    for (std::string slot, local, remote, state; table >> slot >> local >> remote >> state;) {
        std::getline(table, line);
        if (local == wanted && remote == wantedRemote)
            return std::stoi(state, nullptr, 16);
    }
    return std::nullopt;
}

constexpr int tcpEstablished = 1;

enum class Toward { server, application };

struct UrgentCase {
    const char* name;
    Toward toward;
    bool whileBlocked;  // the client's write to the receiver stays blocked meanwhile
};

void PrintTo(const UrgentCase& c, std::ostream* out)
{
    *out << c.name;
}

class UrgentByte : public HostileCrossPeer, public testing::WithParamInterface<UrgentCase> {};

// A plain read skips the urgent byte and goes on; the client stays idle, also
// while it watches the sender for resets.
TEST_P(UrgentByte, IsSkippedAndTheStreamFlowsOnWithTheClientIdle)
{
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(open(tunnel));
    const bool towardServer = GetParam().toward == Toward::server;
    const int sender = towardServer ? tunnel.app.get() : tunnel.server.get();
    const int receiver = towardServer ? tunnel.server.get() : tunnel.app.get();
    std::size_t pending = 0;
    if (GetParam().whileBlocked) {
        pending = fixtures::sendUntilBlocked(sender);
        ASSERT_GT(pending, 0u) << "the client never stopped taking bytes";
        // Room for the urgent byte, as the sender's buffer is full.
        if (!fixtures::enlargeSendBuffer(sender))
            GTEST_SKIP() << "needs CAP_NET_ADMIN to enlarge a send buffer past the system's maximum";
    }
    ASSERT_EQ(::send(sender, "!", 1, MSG_OOB | MSG_DONTWAIT), 1);
    EXPECT_LT(cpuWhileQuiet(), idleCpuSeconds) << "the client spins on the urgent byte";
    EXPECT_EQ(fixtures::receiveExactly(receiver, pending, 20s).size(), pending);
    fixtures::sendAll(sender, "hello");
    EXPECT_EQ(fixtures::receiveExactly(receiver, 5), "hello");
    EXPECT_LT(cpuWhileQuiet(), idleCpuSeconds) << "the client spins after the urgent byte";
    exchangeBulk(tunnel.app, tunnel.server);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, UrgentByte,
                         testing::Values(UrgentCase{"TowardServer", Toward::server, false},
                                         UrgentCase{"TowardApplication", Toward::application, false},
                                         UrgentCase{"TowardServerWhileBlocked", Toward::server, true},
                                         UrgentCase{"TowardApplicationWhileBlocked", Toward::application, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
    const char* name;
    Toward toward;
    bool blockedFirst;  // a write of the client blocked, then all drained
    bool oneBatch;      // the bytes and the reset reach the client together
};

void PrintTo(const ResetCase& c, std::ostream* out)
{
    *out << c.name;
}

class ResetAfterBytes : public HostileCrossPeer, public testing::WithParamInterface<ResetCase> {};

// Nothing is blocked: the reads meet the reset after the bytes before it.
TEST_P(ResetAfterBytes, EveryByteArrivesBeforeTheEnd)
{
    const ResetCase& c = GetParam();
    for (unsigned round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Tunnel tunnel;
        ASSERT_NO_FATAL_FAILURE(open(tunnel));
        Fd& sender = c.toward == Toward::server ? tunnel.app : tunnel.server;
        const int receiver = c.toward == Toward::server ? tunnel.server.get() : tunnel.app.get();
        if (c.blockedFirst) {
            const std::size_t sent = fixtures::sendUntilBlocked(sender.get());
            ASSERT_GT(sent, 0u) << "the client never stopped taking bytes";
            ASSERT_EQ(fixtures::receiveExactly(receiver, sent, 20s).size(), sent);
        }
        const std::string last = fixtures::randomBytes(1000, round);
        {
            std::optional<Frozen> frozen;
            if (c.oneBatch) {
                frozen.emplace(client->pid());
                ASSERT_TRUE(frozen->stopped());
            }
            fixtures::sendAll(sender.get(), last);
            resetConnection(sender);
        }
        const auto received = fixtures::receiveUntilClosed(receiver, 10s);
        ASSERT_TRUE(received) << "the tunnel did not end";
        EXPECT_EQ(received->size(), last.size());
        EXPECT_TRUE(*received == last) << "the bytes changed";
    }
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, ResetAfterBytes,
                         testing::Values(ResetCase{"TowardServer", Toward::server, false, false},
                                         ResetCase{"TowardApplication", Toward::application, false, false},
                                         ResetCase{"TowardApplicationInOneBatch", Toward::application, false, true},
                                         ResetCase{"TowardServerAfterABlock", Toward::server, true, false},
                                         ResetCase{"TowardApplicationAfterABlockInOneBatch", Toward::application, true,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StuckWrite {
    const char* name;
    bool relayNeverReads;
};

void PrintTo(const StuckWrite& c, std::ostream* out)
{
    *out << c.name;
}

class PeerStopsReading : public HostileCrossPeer, public testing::WithParamInterface<StuckWrite> {};

// The client's write towards the peer that does not read blocks, its bytes
// from the other peer waiting unread; then that other peer resets. The
// client must close the non-reader's connection without it reading a byte.
TEST_P(PeerStopsReading, AndTheOtherResets_TheTunnelEnds)
{
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(open(tunnel));
    Fd& sender = GetParam().relayNeverReads ? tunnel.app : tunnel.server;
    Fd& nonReader = GetParam().relayNeverReads ? tunnel.server : tunnel.app;
    const std::size_t sent = fixtures::sendUntilBlocked(sender.get());
    ASSERT_GT(sent, 0u) << "the client never stopped taking bytes";
    ASSERT_EQ(stateOfPeerEnd(nonReader.get()), tcpEstablished);
    resetConnection(sender);

    // Reading would unblock the client's write and hide a missed reset.
    EXPECT_TRUE(fixtures::eventually([&] { return stateOfPeerEnd(nonReader.get()) != tcpEstablished; }, 10s))
        << "the client still holds the connection to the peer that does not read";
    const auto rest = fixtures::receiveUntilClosed(nonReader.get(), 20s);
    ASSERT_TRUE(rest) << "the connection to the peer that does not read stayed open";
    EXPECT_LE(rest->size(), sent);
}

// An orderly end wakes the client's watch for resets as a reset does; it
// must not end the tunnel: the bytes before it still arrive, then the end.
TEST_P(PeerStopsReading, AndTheOtherEndsItsStream_EveryByteArrives)
{
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(open(tunnel));
    Fd& sender = GetParam().relayNeverReads ? tunnel.app : tunnel.server;
    Fd& nonReader = GetParam().relayNeverReads ? tunnel.server : tunnel.app;
    const std::size_t sent = fixtures::sendUntilBlocked(sender.get());
    ASSERT_GT(sent, 0u) << "the client never stopped taking bytes";
    ASSERT_EQ(::shutdown(sender.get(), SHUT_WR), 0);

    const auto received = fixtures::receiveUntilClosed(nonReader.get(), 30s);
    ASSERT_TRUE(received) << "the tunnel did not end";
    EXPECT_EQ(received->size(), sent);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, PeerStopsReading,
                         testing::Values(StuckWrite{"RelayNeverReads", true},
                                         StuckWrite{"ApplicationNeverReads", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnreadCase {
    const char* name;
    Toward answerToward;  // the peer it goes to sends what the answering peer never reads
};

void PrintTo(const UnreadCase& c, std::ostream* out)
{
    *out << c.name;
}

class OrderlyEndOverUnreadBytes : public HostileCrossPeer, public testing::WithParamInterface<UnreadCase> {};

// A peer that never reads what the other sends answers and ends its side in
// order: the client's connection to the other then holds bytes nobody will
// read, and its answer, queued towards a slow reader, still arrives in full,
// then the end.
TEST_P(OrderlyEndOverUnreadBytes, TheAnswerArrivesInFullThenTheEnd)
{
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(open(tunnel));
    const bool towardApplication = GetParam().answerToward == Toward::application;
    Fd& reader = towardApplication ? tunnel.app : tunnel.server;
    Fd& ender = towardApplication ? tunnel.server : tunnel.app;
    const std::string answer = fixtures::randomBytes(8 << 20, 21);
    const auto [unread, received] = fixtures::answerOverUnreadBytes(reader.get(), ender.get(), answer, 60s);
    ASSERT_GT(unread, 0u) << "the client never stopped taking bytes";
    ASSERT_TRUE(received) << "the answer never ended";
    EXPECT_TRUE(received->orderly) << "a reset after " << received->bytes.size() << " of " << answer.size() << " bytes";
    EXPECT_EQ(received->bytes.size(), answer.size());
    EXPECT_TRUE(received->bytes == answer) << "the answer arrived changed";
}

// The peer that the answer goes to never reads it: its connection lingers,
// taking its bytes and throwing them away, and is let go within the client's
// bound of 2 s (here with room for a loaded machine); bytes sent after that
// meet a reset.
TEST_P(OrderlyEndOverUnreadBytes, APeerThatNeverReadsIsLetGo)
{
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(open(tunnel));
    const bool towardApplication = GetParam().answerToward == Toward::application;
    const Fd& reader = towardApplication ? tunnel.app : tunnel.server;
    const Fd& ender = towardApplication ? tunnel.server : tunnel.app;
    ASSERT_GT(fixtures::sendUntilBlocked(reader.get()), 0u) << "the client never stopped taking bytes";
    // Small enough for the kernel's buffers, so the client reads the end.
    fixtures::sendAll(ender.get(), fixtures::randomBytes(64 << 10, 22));
    ASSERT_EQ(::shutdown(ender.get(), SHUT_WR), 0);

    const auto refused = [&] {
        const ssize_t sent = ::send(reader.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    };
    EXPECT_TRUE(fixtures::eventually(refused, 15s)) << "the client still takes the bytes of a peer that never reads";
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, OrderlyEndOverUnreadBytes,
                         testing::Values(UnreadCase{"TowardApplication", Toward::application},
                                         UnreadCase{"TowardServer", Toward::server}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both programs of the machine in one tunnel: the application's bytes pass
// the client and the relay server, each relaying its own way (on Linux with
// splice through pipes), to the branch and back.
class CrossClientAndRelayServer : public RunningCrossClient {
protected:
    void SetUp() override
    {
        if (environmentValue("RELAY_SERVER_EXE").empty())
            GTEST_SKIP() << "RELAY_SERVER_EXE names no relay server";
        RunningCrossClient::SetUp();
        if (IsSkipped())
            return;
        relay.reset();
        branch = fixtures::listenLoopback();
        const std::string route = "--route=ABC=127.0.0.1:" + std::to_string(fixtures::localPort(branch.get()));
        relayServer.emplace(launcherProgram(), launchedArgv(environmentValue("RELAY_SERVER_EXE"), {route}));
        // Its route line comes first.
        for (auto line = relayServer->nextLine(startTimeout); line; line = relayServer->nextLine(startTimeout)) {
            if (*line == "Relay server listening on 127.0.0.1:4000")
                return;
        }
        FAIL() << "the relay server did not start listening";
    }

    Fd branch;
    std::optional<Process> relayServer;
};

TEST_F(CrossClientAndRelayServer, CarryFourMebibytesEachWayAndTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(startClient("ABC"));
    Fd app = fixtures::connectTo("127.0.0.1", port);
    ASSERT_TRUE(app);
    Fd atBranch = fixtures::acceptWithin(branch.get(), startTimeout);
    ASSERT_TRUE(atBranch) << "no connection reached the branch";
    EXPECT_EQ(nextLine(), requestedLine("ABC0000000000000"));
    exchangeBulk(app, atBranch);

    fixtures::sendAll(app.get(), "last words");
    app.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(atBranch.get()), "last words");
}

}  // namespace
