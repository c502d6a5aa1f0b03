// Drives the built client binary: its exact output and exit status, and real
// tunnels through a stand-in relay on 127.0.0.1:4000. The relay port and the
// default listen port are fixed, so this process first moves into a network
// namespace of its own, where nothing else can hold them.

#include "private_network.hpp"
#include "process.hpp"
#include "running_client.hpp"
#include "sockets.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using fixtures::exitedWith;
using fixtures::Fd;
using fixtures::Process;

const std::string clientBinary = CLIENT_BINARY;
constexpr std::uint16_t relayPort = 4000;
constexpr std::uint16_t defaultListenPort = 3310;

const std::string usage = "Usage: client [--port=<port>] <cabang_id>\n";
const std::string help = "Usage of ./client:\n  -port int\n    \tPort to listen on (default: 3310) (default 3310)\n";

std::vector<std::string> clientArgv(std::vector<std::string> args)
{
    args.insert(args.begin(), "./client");
    return args;
}

std::string listeningLine(std::uint16_t port)
{
    return "Client listening on 127.0.0.1:" + std::to_string(port);
}

std::string requestedLine(const std::string& id)
{
    return "Requested connection to Cabang with ID: " + id;
}

bool isRelayRefusedLine(const std::string& line)
{
    const std::string prefix = "Error connecting to server: dial tcp ";
    const std::string suffix = ":4000: connect: Connection refused";
    return line.starts_with(prefix) && line.ends_with(suffix) && line.size() > prefix.size() + suffix.size();
}

bool ipv6LoopbackConfigured()
{
    Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    return probe && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Ports of the IPv4 sockets listening on 127.0.0.1 in this network namespace.
std::vector<std::uint16_t> loopbackListeners()
{
    std::vector<std::uint16_t> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        unsigned address, port, state;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X", &address, &port, &state) == 3 && state == 0x0A &&
            ntohl(address) == INADDR_LOOPBACK)
            ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

// --- The command line: cases that end at once ---------------------------------

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class ClientExits : public testing::TestWithParam<ExitCase> {};

TEST_P(ClientExits, WithExactOutputAndStatus)
{
    const ExitCase& c = GetParam();
    Process client(clientBinary, clientArgv(c.args));
    const auto finished = client.finish();
    ASSERT_TRUE(finished.status) << "the client still runs";
    EXPECT_EQ(*finished.status, exitedWith(c.status));
    EXPECT_EQ(finished.out, c.out);
    EXPECT_EQ(finished.err, c.err);
}

// Usage and listen failures end with 2 and 1 rather than 0, so that a caller
// can tell a failed start from a help request.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ClientExits,
    testing::Values(
        ExitCase{"NoArgument", {}, usage, "", 2}, ExitCase{"TwoArguments", {"ABC", "DEF"}, usage, "", 2},
        ExitCase{"OptionAfterIdentifier", {"ABC", "--port=5"}, usage, "", 2},
        ExitCase{"OptionsOnly", {"--port=5"}, usage, "", 2}, ExitCase{"ShortHelp", {"-h"}, "", help, 0},
        ExitCase{"LongHelp", {"--help"}, "", help, 0}, ExitCase{"HelpWithValue", {"-help=x", "ABC"}, "", help, 0},
        ExitCase{"HelpBeforeBadValue", {"-h", "--port=x"}, "", help, 0},
        ExitCase{"BadValueBeforeHelp",
                 {"--port=x", "-h"},
                 "",
                 "invalid value \"x\" for flag -port: parse error\n" + help,
                 2},
        ExitCase{
            "OctalWithEight", {"--port=08", "ABC"}, "", "invalid value \"08\" for flag -port: parse error\n" + help, 2},
        ExitCase{"OutOfRange",
                 {"--port=99999999999", "ABC"},
                 "",
                 "invalid value \"99999999999\" for flag -port: value out of range\n" + help,
                 2},
        ExitCase{"CapitalName", {"-P", "ABC"}, "", "flag provided but not defined: -P\n" + help, 2},
        ExitCase{"ThreeMinuses", {"---x", "ABC"}, "", "bad flag syntax: ---x\n" + help, 2},
        ExitCase{"PortLast", {"--port"}, "", "flag needs an argument: -port\n" + help, 2},
        ExitCase{"PortMinusOne",
                 {"--port=-1", "ABC"},
                 "Error listening on 127.0.0.1:-1 : listen tcp: address -1: invalid port\n",
                 "",
                 1},
        ExitCase{"Port65536",
                 {"--port=65536", "ABC"},
                 "Error listening on 127.0.0.1:65536 : listen tcp: address 65536: invalid port\n",
                 "",
                 1}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(ClientListen, PortInUseFailsWithTheBindError)
{
    Fd occupant = fixtures::listenLoopback();
    const std::string port = std::to_string(fixtures::localPort(occupant.get()));
    Process client(clientBinary, clientArgv({"--port=" + port, "ABC"}));
    const auto finished = client.finish();
    ASSERT_TRUE(finished.status) << "the client still runs";
    EXPECT_EQ(*finished.status, exitedWith(1));
    EXPECT_EQ(finished.out, "Error listening on 127.0.0.1:" + port + " : listen tcp 127.0.0.1:" + port +
                                ": bind: Address already in use\n");
    EXPECT_EQ(finished.err, "");
}

// --- A running client --------------------------------------------------------

class RunningClient : public testing::Test {
protected:
    // Starts the client and waits until it reports that it listens.
    void startClient(std::vector<std::string> args, std::uint16_t reportedPort)
    {
        client.emplace(clientBinary, clientArgv(std::move(args)));
        ASSERT_EQ(client->nextLine(), listeningLine(reportedPort));
    }

    // Starts the client on a free port of its own with the given identifier.
    void startClientFor(const std::string& id)
    {
        port = fixtures::freeLoopbackPort();
        ASSERT_NE(port, 0);
        startClient({"--port=" + std::to_string(port), id}, port);
    }

    void startRelay() { relay = fixtures::listenLoopback(relayPort); }

    struct Tunnel {
        Fd app;     // the local application's end
        Fd server;  // the relay's end
    };

    // Opens a local connection and takes the relay's end once the 20-byte
    // request has arrived on it. Does not read the client's output.
    void openTunnel(Tunnel& tunnel, const std::string& id, std::string_view early = {})
    {
        tunnel.app = fixtures::connectTo("127.0.0.1", port);
        ASSERT_TRUE(tunnel.app) << "the client refused the local connection";
        // Sent before the relay even accepts: it must still come after the request.
        fixtures::sendAll(tunnel.app.get(), early);
        tunnel.server = fixtures::acceptWithin(relay.get());
        ASSERT_TRUE(tunnel.server) << "no connection reached the relay";
        EXPECT_EQ(fixtures::receiveExactly(tunnel.server.get(), 20 + early.size()), "CONN" + id + std::string(early));
    }

    // Bytes sent on one end arrive unchanged on the other, in both directions.
    static void expectCarried(const Tunnel& tunnel, std::size_t size, unsigned seed)
    {
        const std::string up = fixtures::randomBytes(size, seed);
        const std::string down = fixtures::randomBytes(size, seed + 1);
        fixtures::sendAll(tunnel.app.get(), up);
        EXPECT_EQ(fixtures::receiveExactly(tunnel.server.get(), up.size()), up);
        fixtures::sendAll(tunnel.server.get(), down);
        EXPECT_EQ(fixtures::receiveExactly(tunnel.app.get(), down.size()), down);
    }

    std::optional<Process> client;
    std::uint16_t port = 0;
    Fd relay;
};

// For tests on the fixed ports: the relay's and the default listen port.
class PrivateNetwork : public RunningClient {
protected:
    void SetUp() override
    {
        if (!fixtures::privateNetworkProblem().empty())
            GTEST_SKIP() << "needs a private network namespace: " << fixtures::privateNetworkProblem();
    }
};

using ClientListener = PrivateNetwork;

TEST_F(ClientListener, DefaultPortIsServed)
{
    ASSERT_NO_FATAL_FAILURE(startClient({"ABC"}, defaultListenPort));
    // With no relay, the client closes the local connection and says why.
    Fd app = fixtures::connectTo("127.0.0.1", defaultListenPort);
    ASSERT_TRUE(app);
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    const auto line = client->nextLine();
    ASSERT_TRUE(line);
    EXPECT_PRED1(isRelayRefusedLine, *line);
}

TEST_F(ClientListener, PortZeroListensOnAChosenPortButReportsZero)
{
    ASSERT_NO_FATAL_FAILURE(startClient({"--port=0", "ABC"}, 0));
    const auto listeners = loopbackListeners();
    ASSERT_EQ(listeners.size(), 1u) << "only the client listens in this namespace";
    ASSERT_NE(listeners.front(), 0);
    Fd app = fixtures::connectTo("127.0.0.1", listeners.front());
    ASSERT_TRUE(app);
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    const auto line = client->nextLine();
    ASSERT_TRUE(line);
    EXPECT_PRED1(isRelayRefusedLine, *line);
}

class OtherAddresses : public RunningClient, public testing::WithParamInterface<const char*> {};

TEST_P(OtherAddresses, AreRefused)
{
    const std::string address = GetParam();
    if (address == "::1" && !ipv6LoopbackConfigured())
        GTEST_SKIP() << "::1 is not configured in this namespace";
    ASSERT_NO_FATAL_FAILURE(startClientFor("ABC"));
    EXPECT_FALSE(fixtures::connectTo(address, port)) << address << " was served";
    EXPECT_TRUE(fixtures::connectTo("127.0.0.1", port)) << "the client does not serve 127.0.0.1 either";
}

INSTANTIATE_TEST_SUITE_P(OnlyIPv4Loopback, OtherAddresses, testing::Values("::1", "127.0.0.2"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "::1" ? "IPv6Loopback" : "OtherLoopbackAddress";
                         });

using ClientTunnel = PrivateNetwork;

TEST_F(ClientTunnel, CarriesBytesBothWaysAndServerCloseEndsTheLocalSide)
{
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startClientFor("ABC"));
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "ABC0000000000000", "early bytes"));
    EXPECT_EQ(client->nextLine(), requestedLine("ABC0000000000000"));
    // More than one 32 KiB read in each direction.
    expectCarried(tunnel, 50000, 7);

    tunnel.server.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnel.app.get()), "");
}

TEST_F(ClientTunnel, LocalCloseEndsTheServerSide)
{
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startClientFor("ABC"));
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "ABC0000000000000"));
    expectCarried(tunnel, 1000, 3);

    tunnel.app.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnel.server.get()), "");
}

TEST_F(ClientTunnel, RelayDownClosesEachLocalConnectionWithOneLine)
{
    ASSERT_NO_FATAL_FAILURE(startClientFor("ABC"));
    for (int i = 0; i < 3; ++i) {
        Fd app = fixtures::connectTo("127.0.0.1", port);
        ASSERT_TRUE(app);
        EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
        const auto line = client->nextLine();
        ASSERT_TRUE(line) << "no line for connection " << i;
        EXPECT_PRED1(isRelayRefusedLine, *line);
    }
    // The next line belongs to a later tunnel: no failure was reported twice.
    startRelay();
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "ABC0000000000000"));
    EXPECT_EQ(client->nextLine(), requestedLine("ABC0000000000000"));
}

TEST_F(ClientTunnel, ConnectionResetBeforeAcceptIsSkippedSilently)
{
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startClientFor("ABC"));
    // Stopped, the client cannot accept; the kernel completes the handshake
    // and then takes the reset while the connection waits in the backlog.
    client->stop();
    {
        Fd doomed = fixtures::connectTo("127.0.0.1", port);
        ASSERT_TRUE(doomed);
        const linger resetOnClose{1, 0};
        ASSERT_EQ(::setsockopt(doomed.get(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose), 0);
    }
    client->resume();

    // Had the reset connection become a tunnel, it would reach the relay first.
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, "ABC0000000000000", "later"));
    EXPECT_EQ(client->nextLine(), requestedLine("ABC0000000000000"));

    // Once the relay is gone a new connection fails with a distinct line; a
    // second tunnel line before it would have come from the reset connection.
    tunnel = {};
    relay.reset();
    Fd app = fixtures::connectTo("127.0.0.1", port);
    ASSERT_TRUE(app);
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    const auto line = client->nextLine();
    ASSERT_TRUE(line);
    EXPECT_PRED1(isRelayRefusedLine, *line);
}

TEST_F(ClientTunnel, BrokenStandardOutputDoesNotStopTheClient)
{
    startRelay();
    ASSERT_NO_FATAL_FAILURE(startClientFor("ABC"));
    // Every later message line now meets a pipe without a reader.
    client->closeStdout();

    Tunnel first;
    ASSERT_NO_FATAL_FAILURE(openTunnel(first, "ABC0000000000000"));
    expectCarried(first, 1000, 11);
    Tunnel second;
    ASSERT_NO_FATAL_FAILURE(openTunnel(second, "ABC0000000000000"));
    expectCarried(second, 1000, 13);
    expectCarried(first, 1000, 17);
    EXPECT_TRUE(client->running());
}

// --- Identifier and option forms, through the binary ----------------------------

struct IdentifierCase {
    const char* name;
    std::vector<std::string> args;  // "{port}" stands for the listen port
    std::string id;                 // the 16 bytes the relay must receive
};

void PrintTo(const IdentifierCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdentifierForms : public PrivateNetwork, public testing::WithParamInterface<IdentifierCase> {};

TEST_P(IdentifierForms, ReachTheRelayAsSixteenBytes)
{
    const IdentifierCase& c = GetParam();
    ASSERT_EQ(c.id.size(), 16u);
    startRelay();
    port = fixtures::freeLoopbackPort();
    ASSERT_NE(port, 0);
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        if (auto at = arg.find("{port}"); at != std::string::npos)
            arg.replace(at, 6, std::to_string(port));
        args.push_back(arg);
    }
    ASSERT_NO_FATAL_FAILURE(startClient(args, port));
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(openTunnel(tunnel, c.id, "payload"));
    EXPECT_EQ(client->nextLine(), requestedLine(c.id));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, IdentifierForms,
    testing::Values(IdentifierCase{"TwentyBytesCut", {"--port={port}", "ABCDEFGHIJKLMNOPQRST"}, "ABCDEFGHIJKLMNOP"},
                    IdentifierCase{"DashAfterDoubleMinus", {"--port={port}", "--", "-x"}, "-x00000000000000"},
                    IdentifierCase{"LoneMinus", {"--port={port}", "-"}, "-000000000000000"},
                    IdentifierCase{"Empty", {"--port={port}", ""}, "0000000000000000"},
                    // 17 bytes: the cut falls inside the last two-byte character.
                    IdentifierCase{"CutInsideCharacter",
                                   {"--port={port}", "a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
                                   "a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\xc3"},
                    IdentifierCase{"PortAsNextArgument", {"-port", "{port}", "ABC"}, "ABC0000000000000"},
                    IdentifierCase{"LastPortWins", {"--port=1", "--port={port}", "ABC"}, "ABC0000000000000"}),
    [](const testing::TestParamInfo<IdentifierCase>& info) { return std::string(info.param.name); });

}  // namespace
