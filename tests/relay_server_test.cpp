// The relay server in process: its routes and options, and the server itself
// on an ephemeral port with a short request timeout, between test sockets
// playing the tunnel client and the branch.

#include "captured_stdout.hpp"
#include "io_thread.hpp"
#include "listener.hpp"
#include "net_error.hpp"
#include "options.hpp"
#include "routes.hpp"
#include "server.hpp"
#include "sockets.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <map>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fixtures::CapturedStdout;
using fixtures::Fd;

const std::string cabangID = "ABC0000000000000";
// Four bytes of keyword and 16 of identifier make the 20-byte request that the tests below count
// in.
const std::string request = "CONN" + cabangID;

// --- Routes files --------------------------------------------------------------

struct RoutesCase {
    const char* name;
    std::string text;
    std::map<std::string, std::string> routes;  // identifier -> destination
    // Empty when the text is valid; otherwise the full message, and routes is not compared.
    std::string error;
};

void PrintTo(const RoutesCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoutesFile : public testing::TestWithParam<RoutesCase> {};

// Parses the text directly, without a file; "routes.txt" is just the name that appears in
// messages. The parser returns its error as a string, empty on success, and puts what it read into
// routes.
TEST_P(RoutesFile, IsReadOrRejectedNamingTheLine)
{
    const RoutesCase& c = GetParam();
    Routes routes;
    EXPECT_EQ(addRoutesFromText(routes, c.text, "routes.txt"), c.error);
    // What the map holds after an error is left unchecked.
    if (!c.error.empty())
        return;
    std::map<std::string, std::string> described;
    // Destinations are compared as text, which keeps the expected values in the cases readable.
    for (const auto& [id, destination] : routes)
        described[id] = describeDestination(destination);
    EXPECT_EQ(described, c.routes);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RoutesFile,
    testing::Values(
        RoutesCase{"OneRoute", "ABC=127.0.0.1:5432\n", {{"ABC0000000000000", "127.0.0.1:5432"}}, ""},
        RoutesCase{"CommentsBlanksSpacesAndCarriageReturns",
                   "# branches\n\n  ABC = db.example.com:5432  # billing\r\nXYZ=[::1]:80\r\n\t\n",
                   {{"ABC0000000000000", "db.example.com:5432"}, {"XYZ0000000000000", "[::1]:80"}},
                   ""},
        RoutesCase{"NoFinalNewline", "ABC=h:1", {{"ABC0000000000000", "h:1"}}, ""},
        RoutesCase{"LongIdentifierCutLikeTheClient", "ABCDEFGHIJKLMNOPQRST=h:1", {{"ABCDEFGHIJKLMNOP", "h:1"}}, ""},
        RoutesCase{"OnlyComments", "# nothing yet\n", {}, ""},
        RoutesCase{"MissingEquals", "ABC 127.0.0.1:5432\n", {}, "routes.txt:1: missing \"=\" (expected ID=HOST:PORT)"},
        RoutesCase{"LineNumberCountsCommentsAndBlanks",
                   "# first\n\nABC=h:1\nXYZ=h\n",
                   {},
                   "routes.txt:4: missing port (expected HOST:PORT)"},
        RoutesCase{
            "MissingIdentifier", "=h:1", {}, "routes.txt:1: missing identifier before \"=\" (expected ID=HOST:PORT)"},
        RoutesCase{"PortZero", "ABC=h:0", {}, "routes.txt:1: invalid port \"0\" (expected 1-65535)"},
        RoutesCase{"PortTooLarge", "ABC=h:65536", {}, "routes.txt:1: invalid port \"65536\" (expected 1-65535)"},
        RoutesCase{"PortNotANumber", "ABC=h:+80", {}, "routes.txt:1: invalid port \"+80\" (expected 1-65535)"},
        RoutesCase{"MissingHost", "ABC=:80", {}, "routes.txt:1: missing host before \":\""},
        RoutesCase{"SpaceInHost", "ABC=db host:80", {}, "routes.txt:1: invalid host \"db host\""},
        RoutesCase{"IPv6WithoutBrackets",
                   "ABC=::1:80",
                   {},
                   "routes.txt:1: invalid host \"::1\" (an IPv6 address goes in brackets, as in [::1]:PORT)"},
        RoutesCase{"BadIPv6", "ABC=[::g]:80", {}, "routes.txt:1: invalid IPv6 address \"::g\""},
        // ABC and ABC000 are one identifier once normalised.
        RoutesCase{
            "SameIdentifierTwice", "ABC=h:1\nABC000=h:2\n", {}, "routes.txt:2: a second route for ABC0000000000000"}),
    [](const testing::TestParamInfo<RoutesCase>& info) { return std::string(info.param.name); });

// --- Options -------------------------------------------------------------------

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string error;
    // From here on the members are compared for accepted command lines alone; the default values
    // let help and error cases leave them out.
    std::string listen = "127.0.0.1:4000";
    std::size_t maxConnections = defaultMaxConnections;
    std::map<std::string, std::string> routes = {};
};

void PrintTo(const OptionsCase& c, std::ostream* out)
{
    *out << c.name;
}

// Builds a case that must parse without error; listen address, limit and routes have to be given,
// since the test compares all three.
OptionsCase accepted(const char* name, std::vector<std::string> args, std::string listen, std::size_t maxConnections,
                     std::map<std::string, std::string> routes)
{
    return {name, std::move(args), ParseOutcome::ok, "", std::move(listen), maxConnections, std::move(routes)};
}

// Builds a case that must fail with exactly this message; the remaining members keep their
// defaults and are not looked at.
OptionsCase rejected(const char* name, std::vector<std::string> args, std::string error)
{
    return {name, std::move(args), ParseOutcome::error, std::move(error)};
}

class Options : public testing::TestWithParam<OptionsCase> {};

// Outcome and error are compared for each case, the parsed values for accepted ones. The order of
// arguments matters: "-h" before "--bogus" gives help, while "--bogus" before "--help" gives the
// error.
TEST_P(Options, AreParsedLeftToRight)
{
    const OptionsCase& c = GetParam();
    const RelayOptions options = parseRelayOptions(c.args);
    EXPECT_EQ(options.outcome, c.outcome);
    EXPECT_EQ(options.error, c.error);
    if (c.outcome != ParseOutcome::ok)
        return;
    // Formatting the parsed endpoint turns it back into the text of the option, brackets included,
    // so "[::1]:0" has to survive the round trip.
    EXPECT_EQ(formatEndpoint(options.listen), c.listen);
    EXPECT_EQ(options.maxConnections, c.maxConnections);
    std::map<std::string, std::string> described;
    for (const auto& [id, destination] : options.routes)
        described[id] = describeDestination(destination);
    EXPECT_EQ(described, c.routes);
}

// Port 0 is valid for --listen, as in "[::1]:0", but not for a route. A repeated --listen replaces
// the earlier one, while a repeated identifier is an error even across --route and --echo-route,
// as ABC and ABC0 become the same 16 characters. Some rejected cases contain no route at all: the
// bad option is reported before the missing routes. In ArgumentShownEscaped the final "5" is a
// separate literal because C++ would otherwise read it as part of the hexadecimal escape before
// it.
INSTANTIATE_TEST_SUITE_P(
    RelayServer, Options,
    testing::Values(
        accepted("Defaults", {"--echo-route=ABC"}, "127.0.0.1:4000", 4096, {{"ABC0000000000000", "echo"}}),
        accepted("ValuesAsNextArgument", {"--listen", "[::1]:0", "--max-connections", "10", "--route", "ABC=h:1"},
                 "[::1]:0", 10, {{"ABC0000000000000", "h:1"}}),
        accepted("EveryListen", {"--listen=0.0.0.0:4001", "--route=X=10.0.0.1:80", "--route=Y=[fe80::1]:80"},
                 "0.0.0.0:4001", 4096, {{"X000000000000000", "10.0.0.1:80"}, {"Y000000000000000", "[fe80::1]:80"}}),
        accepted("LastListenWins", {"--listen=127.0.0.1:1", "--listen=127.0.0.2:2", "--echo-route=E"}, "127.0.0.2:2",
                 4096, {{"E000000000000000", "echo"}}),
        OptionsCase{"Help", {"--echo-route=ABC", "-h", "--bogus"}, ParseOutcome::help, ""},
        OptionsCase{"LongHelp", {"--help"}, ParseOutcome::help, ""},
        rejected("NoRoutes", {}, "no routes: give at least one --route, --routes or --echo-route (see --help)"),
        rejected("ErrorBeforeHelp", {"--bogus", "--help"}, "unknown option \"--bogus\" (see --help)"),
        rejected("UnknownOptionWithValue", {"--port=4000"}, "unknown option \"--port\" (see --help)"),
        rejected("SingleMinus", {"-listen=127.0.0.1:1"}, "unexpected argument \"-listen=127.0.0.1:1\" (see --help)"),
        rejected("Positional", {"ABC"}, "unexpected argument \"ABC\" (see --help)"),
        rejected("ArgumentShownEscaped", {"A\xc2\x85\xff"s + "5"},
                 "unexpected argument \"A\\u0085\\xff5\" (see --help)"),
        rejected("ValueShownEscaped", {"--listen=\xe2\x80\xa8:1"},
                 "invalid --listen \"\\u2028:1\": invalid address \"\\u2028\" (expected a numeric IPv4 address or "
                 "[IPv6])"),
        rejected("ValueMissing", {"--echo-route=ABC", "--route"}, "option --route needs a value"),
        rejected("RouteWithoutAddress", {"--route=ABC"},
                 "invalid --route \"ABC\": missing \"=\" (expected ID=HOST:PORT)"),
        rejected("ListenOnAName", {"--listen=localhost:4000"},
                 "invalid --listen \"localhost:4000\": invalid address \"localhost\" (expected a numeric IPv4 "
                 "address or [IPv6])"),
        rejected("ListenPortTooLarge", {"--listen=127.0.0.1:70000"},
                 "invalid --listen \"127.0.0.1:70000\": invalid port \"70000\" (expected 0-65535)"),
        rejected("ZeroConnections", {"--echo-route=ABC", "--max-connections=0"},
                 "invalid --max-connections \"0\": not a positive whole number"),
        rejected("ConnectionsNotANumber", {"--echo-route=ABC", "--max-connections=1k"},
                 "invalid --max-connections \"1k\": not a positive whole number"),
        rejected("EmptyEchoIdentifier", {"--echo-route="}, "invalid --echo-route \"\": missing identifier"),
        rejected("EchoAndRouteForOneBranch", {"--route=ABC=h:1", "--echo-route=ABC0"},
                 "invalid --echo-route \"ABC0\": a second route for ABC0000000000000"),
        rejected("MissingRoutesFile", {"--routes=/nonexistent/routes.txt"},
                 "cannot read routes file \"/nonexistent/routes.txt\": No such file or directory"),
        rejected("RoutesFileIsAFolder", {"--routes=/"}, "cannot read routes file \"/\": Is a directory")),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// Covers both spellings of the option, "--routes=FILE" and "--routes FILE", and the meeting of
// routes from a file with routes from the command line.
TEST(OptionsRoutesFile, RoutesOfFileAndOptionsMeet)
{
    // An array and not a pointer to a literal, because mkstemp writes the final name into it.
    char path[] = "/tmp/routes-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream closes at the end of the statement, so the parser on the next line
    // finds the complete file.
    std::ofstream(path) << "ABC=127.0.0.1:5432\n";
    const RelayOptions options = parseRelayOptions(std::vector<std::string>{"--routes="s + path, "--echo-route=E"});
    // Opening the file again truncates it. The first parse has already finished, so its result
    // keeps the old content.
    std::ofstream(path) << "ABC=127.0.0.1:5432\n# the same branch again\nABC=127.0.0.1:5433\n";
    const RelayOptions clash = parseRelayOptions(std::vector<std::string>{"--routes", path});
    ::unlink(path);

    // The file is already unlinked here, so a failing assertion leaves nothing behind in /tmp.
    ASSERT_EQ(options.outcome, ParseOutcome::ok) << options.error;
    // Checked with ASSERT before the lookups below, since at() throws for a missing key.
    ASSERT_EQ(options.routes.size(), 2u);
    EXPECT_EQ(describeDestination(options.routes.at("ABC0000000000000")), "127.0.0.1:5432");
    EXPECT_EQ(describeDestination(options.routes.at("E000000000000000")), "echo");
    EXPECT_EQ(clash.outcome, ParseOutcome::error);
    EXPECT_EQ(clash.error, path + ":3: a second route for ABC0000000000000"s);
}

// --- The server ----------------------------------------------------------------

// Bytes of the connection from the peer at peerPort that the relay, listening
// at relayPort, has received but not yet read; nullopt when there is none.
std::optional<long> unreadAtRelay(std::uint16_t relayPort, std::uint16_t peerPort)
{
    // The kernel lists IPv4 TCP sockets here, one per row. Addresses, ports and queue sizes are
    // hexadecimal: a port printed as 0FA0 is 4000.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        unsigned local, remote;
        unsigned long unread;
        // Of the fields up to the queues, three are stored: the local port, the remote port and
        // the receive queue after the colon; the starred ones are skipped and not counted, hence
        // the 3. Both ends of a loopback connection have a row, with the ports swapped, so
        // requiring relayPort as the local one picks the relay's end.
        if (std::sscanf(line.c_str(), " %*u: %*8X:%4X %*8X:%4X %*2X %*8X:%8lX", &local, &remote, &unread) == 3 &&
            local == relayPort && remote == peerPort)
            return static_cast<long>(unread);
    }
    // Kept apart from 0, so that a connection not in the table is not mistaken for one whose bytes
    // have been read.
    return std::nullopt;
}

// Bytes sent on the descriptor that its peer's kernel has not yet taken.
int unacknowledged(int fd)
{
    // Stays -1 if the ioctl fails, so a caller waiting for 0 does not take the failure for
    // delivery.
    int queued = -1;
    ::ioctl(fd, SIOCOUTQ, &queued);
    return queued;
}

// Compared by size and checksum: a mismatch of a megabyte prints two numbers.
void expectTransfer(int from, int to, std::size_t size, unsigned seed)
{
    // The same seed and size describe the payload completely, and from and to may be one
    // descriptor, as in the echo test.
    const std::string sent = fixtures::randomBytes(size, seed);
    const std::string received = fixtures::sendWhileReceiving(from, to, sent);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_EQ(fixtures::checksum(received), fixtures::checksum(sent));
}

// The server and its connection tasks run on an io thread; the test drives
// the tunnel client's side and the branch with blocking sockets.
class RelayServerTest : public fixtures::IoThreadTest {
protected:
    // The expected texts of the BadRequest cases contain "300 ms", so they have to change along
    // with this value.
    static constexpr std::chrono::milliseconds requestTimeout = 300ms;

    // Opens the listener on a port chosen by the kernel and starts the server on the io thread.
    // The listener is already open when this returns, so a test can connect at once: the kernel
    // queues the connection until the server accepts it.
    void startRelay(Routes routes, std::size_t maxConnections = defaultMaxConnections,
                    std::chrono::milliseconds timeout = requestTimeout)
    {
        Listener listener =
            openListener(io.get_executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), true);
        ASSERT_TRUE(listener.acceptor) << listener.error;
        // Must be read here, because the acceptor is moved into the server below.
        relayPort = listener.acceptor->local_endpoint().port();
        // Nothing waits for the server's result, hence detached. The cancellation slot is what
        // allows the accepting loop to be stopped from outside through stopAccepting.
        asio::co_spawn(
            io,
            serveRelay(std::move(*listener.acceptor), RelayConfig{std::move(routes), maxConnections, timeout}, loops),
            asio::bind_cancellation_slot(stopAccepting.slot(), asio::detached));
    }

    // Fills the map directly and not through the parser, so the identifier has to be in its full
    // 16-character form already.
    Routes routeToBranch(const std::string& id = cabangID)
    {
        Routes routes;
        routes[id] = Destination{ServerAddress{"127.0.0.1", fixtures::localPort(branch.get())}};
        return routes;
    }

    Fd connectToRelay()
    {
        Fd conn = fixtures::connectTo("127.0.0.1", relayPort);
        EXPECT_TRUE(conn) << "the relay refused a connection";
        return conn;
    }

    // How the relay names the peer of this connection.
    static std::string peerOf(const Fd& conn) { return "127.0.0.1:" + std::to_string(fixtures::localPort(conn.get())); }

    // Owns both ends, so destroying a Tunnel closes what is left of it; a test that wants to see
    // one side react resets the other explicitly.
    struct Tunnel {
        Fd app;     // the tunnel client's end
        Fd branch;  // the branch's end
    };

    // Sends the request, then `after` in the same write; takes the branch's
    // end once the relay has dialled it.
    Tunnel openTunnel(std::string_view after = {})
    {
        // Accepting takes whichever connection waits at the branch, so tunnels have to be opened
        // one after another for the two ends to belong together.
        Tunnel tunnel{connectToRelay(), {}};
        fixtures::sendAll(tunnel.app.get(), request + std::string(after));
        tunnel.branch = fixtures::acceptWithin(branch.get());
        EXPECT_TRUE(tunnel.branch) << "no tunnel reached the branch";
        return tunnel;
    }

    // Looks without waiting, so it is meaningful once the relay has closed or reported the
    // connection. On loopback a dial completes in the kernel and waits in the backlog until
    // accepted. A connection found here is taken and dropped, so it cannot be accepted again
    // afterwards.
    bool branchWasDialled() { return static_cast<bool>(fixtures::acceptWithin(branch.get(), 0ms)); }

    // Both ports are known to the test, so the whole line can be compared exactly. The app
    // descriptor must still be open, as its port is read from the socket.
    std::string relayingLine(const Fd& app)
    {
        return "Relaying " + peerOf(app) + " to Cabang " + cabangID +
               " at 127.0.0.1:" + std::to_string(fixtures::localPort(branch.get()));
    }

    CapturedStdout output;
    Fd branch = fixtures::listenLoopback(0);
    std::uint16_t relayPort = 0;
    // Connections are served on several loops, as on a machine with cores to
    // spare.
    RelayLoops loops{io.get_executor(), LoopCounts{3, 1}};
};

TEST_F(RelayServerTest, KnownIdentifierIsRelayedBothWays)
{
    startRelay(routeToBranch());
    const std::string early = "sent with the request";
    Tunnel tunnel = openTunnel(early);
    // What came right after the 20 request bytes is the branch's first data.
    EXPECT_EQ(fixtures::receiveExactly(tunnel.branch.get(), early.size()), early);
    expectTransfer(tunnel.app.get(), tunnel.branch.get(), 1 << 20, 1);
    expectTransfer(tunnel.branch.get(), tunnel.app.get(), 1 << 20, 2);
    // Comparing the whole list also shows that nothing else had been printed by then.
    EXPECT_EQ(output.waitForLines(1), std::vector<std::string>{relayingLine(tunnel.app)});

    tunnel.branch.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnel.app.get()), "");
}

TEST_F(RelayServerTest, ClientClosingEndsTheBranchSide)
{
    startRelay(routeToBranch());
    Tunnel tunnel = openTunnel();
    // A successful transfer proves that the tunnel stands before it is closed; otherwise the end
    // of the stream might come from a failed set-up.
    expectTransfer(tunnel.app.get(), tunnel.branch.get(), 1000, 3);
    tunnel.app.reset();
    // The opposite direction of the previous test: here the tunnel client leaves, and the branch
    // has to see a clean end without extra bytes.
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnel.branch.get()), "");
}

TEST_F(RelayServerTest, RequestInOneBytePiecesIsAssembled)
{
    // Twenty waits for delivery can outlast the short timeout on a busy
    // machine; this test is about assembling, not about the deadline.
    startRelay(routeToBranch(), defaultMaxConnections, 30s);
    // Both local ports are needed to find this connection's row in the kernel's table.
    Fd app = connectToRelay();
    const std::uint16_t appPort = fixtures::localPort(app.get());
    for (std::size_t i = 0; i < request.size(); ++i) {
        fixtures::sendAll(app.get(), request.substr(i, 1));
        // Delivered, then read: the next byte cannot join it in one read.
        ASSERT_TRUE(fixtures::eventually([&] {
            // Both conditions are needed. An empty receive queue alone could mean that the byte
            // has not arrived yet, and an empty send queue alone that it arrived but still waits
            // to be read together with the next one.
            return unacknowledged(app.get()) == 0 && unreadAtRelay(relayPort, appPort) == 0;
        })) << "the relay did not read byte "
            << i;
        // Skipped after the twentieth byte, because the relay may dial from then on and
        // branchWasDialled would take away the connection accepted below.
        if (i + 1 < request.size()) {
            ASSERT_FALSE(branchWasDialled()) << "dialled after " << i + 1 << " bytes";
        }
    }
    Fd branchEnd = fixtures::acceptWithin(branch.get());
    ASSERT_TRUE(branchEnd) << "the assembled request was not relayed";
    // Shows that the relay forwards data after a request put together from pieces, and that none
    // of the request's own bytes come first.
    fixtures::sendAll(app.get(), "after");
    EXPECT_EQ(fixtures::receiveExactly(branchEnd.get(), 5), "after");
}

struct BadRequestCase {
    const char* name;
    std::string bytes;
    bool shutDown;  // the client ends its sending side after the bytes
    std::string reason;
    // Adds a check that the relay really waited; cases that can be refused from their bytes or
    // from the end of the stream leave it false.
    bool timesOut = false;
};

void PrintTo(const BadRequestCase& c, std::ostream* out)
{
    *out << c.name;
}

// RelayServerTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class BadRequest : public RelayServerTest, public testing::WithParamInterface<BadRequestCase> {};

// Sends the case's bytes and expects three things: a close without data, one line with the reason,
// and no connection to the branch.
TEST_P(BadRequest, ClosesWithOneLineNamingThePeer)
{
    const BadRequestCase& c = GetParam();
    startRelay(routeToBranch());
    Fd app = connectToRelay();
    const auto start = std::chrono::steady_clock::now();
    fixtures::sendAll(app.get(), c.bytes);
    // Ends the sending side alone; the socket can still receive, so the relay's close remains
    // visible to the next check.
    if (c.shutDown)
        ::shutdown(app.get(), SHUT_WR);
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    if (c.timesOut) {
        // A lower bound only, since a busy machine can make the close arrive much later.
        EXPECT_GE(std::chrono::steady_clock::now() - start, requestTimeout);
    }
    EXPECT_EQ(output.waitForLines(1),
              std::vector<std::string>{"Error reading tunnel request from " + peerOf(app) + ": " + c.reason});
    EXPECT_FALSE(branchWasDialled());
}

// The keyword is compared as bytes arrive and with regard to case. "COX" agrees with "CONN" for
// two bytes and differs at the third, so it is refused without a fourth; a long HTTP request is
// quoted by its first four bytes. "CONNAB" is valid as far as it goes, so its fate depends on what
// follows: the end of the stream gives "closed after 6 of 20 bytes", and silence gives the timeout
// with the same count.
INSTANTIATE_TEST_SUITE_P(
    RelayServer, BadRequest,
    testing::Values(BadRequestCase{"HttpRequest", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", false,
                                   "expected \"CONN\", received \"GET \""},
                    // Refused on the third byte, without waiting for the other seventeen.
                    BadRequestCase{"WrongThirdByte", "COX", false, "expected \"CONN\", received \"COX\""},
                    BadRequestCase{"LowerCase", "connABC0000000000000", false, "expected \"CONN\", received \"conn\""},
                    BadRequestCase{"BinaryShownEscaped", "\x16\x03\x01\x02", false,
                                   "expected \"CONN\", received \"\\x16\\x03\\x01\\x02\""},
                    BadRequestCase{"ClosedInsideTheRequest", "CONNAB", true, "connection closed after 6 of 20 bytes"},
                    BadRequestCase{"ClosedWithoutAByte", "", true, "connection closed after 0 of 20 bytes"},
                    BadRequestCase{"SlowRequest", "CONNAB", false, "incomplete after 300 ms (6 of 20 bytes)", true},
                    BadRequestCase{"SilentClient", "", false, "incomplete after 300 ms (0 of 20 bytes)", true}),
    [](const testing::TestParamInfo<BadRequestCase>& info) { return std::string(info.param.name); });

struct UnknownCase {
    const char* name;
    std::string id;     // the 16 bytes sent
    std::string shown;  // as the line shows them
};

void PrintTo(const UnknownCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnknownIdentifier : public RelayServerTest, public testing::WithParamInterface<UnknownCase> {};

// The request is well formed, so it is read to its end and refused for its identifier; the payload
// behind it must neither be answered nor reach a branch.
TEST_P(UnknownIdentifier, ClosesWithOneLine)
{
    const UnknownCase& c = GetParam();
    // Guards the cases themselves, whose escapes make the length hard to see. With a shorter
    // identifier the relay would take the first letters of "payload" into it.
    ASSERT_EQ(c.id.size(), 16u);
    startRelay(routeToBranch());
    Fd app = connectToRelay();
    fixtures::sendAll(app.get(), "CONN" + c.id + "payload");
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    EXPECT_EQ(output.waitForLines(1),
              std::vector<std::string>{"No route for Cabang ID " + c.shown + " requested by " + peerOf(app)});
    EXPECT_FALSE(branchWasDialled());
}

// A plain identifier is printed as it is; the others appear in quotes with control and invalid
// bytes escaped, while valid printable UTF-8 stays. The literal "31m00000000" is separate because
// its first digits would be read into the escape before it. The s suffix in the last case keeps
// the zero bytes, at which a plain C string would end. That identifier is ABC followed by 13 zero
// bytes, which does not match the route ABC0000000000000.
INSTANTIATE_TEST_SUITE_P(
    RelayServer, UnknownIdentifier,
    testing::Values(
        UnknownCase{"Printable", "XYZ0000000000000", "XYZ0000000000000"},
        // A terminal must never receive the peer's raw bytes.
        UnknownCase{"ControlBytes", "A\x1b[31m\x01\xff\"\\ 00000", "\"A\\x1b[31m\\x01\\xff\\\"\\\\ 00000\""},
        UnknownCase{"C1ControlAndUtf8", "Z\xc3\xbc\xc2\x9b"s + "31m00000000", "\"Z\xc3\xbc\\u009b31m00000000\""},
        UnknownCase{"NotNormalisedByTheRelay", "ABC\0\0\0\0\0\0\0\0\0\0\0\0\0"s,
                    "\"ABC\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\""}),
    [](const testing::TestParamInfo<UnknownCase>& info) { return std::string(info.param.name); });

TEST_F(RelayServerTest, UnreachableBranchClosesWithOneLine)
{
    // Stays open for the whole test, so that no other program takes the port and answers on it.
    Fd refusing = fixtures::refusingPort();
    const std::string branchPort = std::to_string(fixtures::localPort(refusing.get()));
    Routes routes;
    routes[cabangID] = Destination{ServerAddress{"127.0.0.1", fixtures::localPort(refusing.get())}};
    startRelay(std::move(routes));
    Fd app = connectToRelay();
    fixtures::sendAll(app.get(), request);
    // The relay has accepted the tunnel client before it dials, so a refused branch shows up here
    // as a close and not as an error message.
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    EXPECT_EQ(output.waitForLines(1),
              std::vector<std::string>{"Error connecting to Cabang " + cabangID + " for " + peerOf(app) +
                                       ": dial tcp 127.0.0.1:" + branchPort + ": connect: Connection refused"});
}

TEST_F(RelayServerTest, EchoRouteSendsEveryByteBack)
{
    Routes routes;
    // A Destination without a server address stands for echo.
    routes[cabangID] = Destination{};
    startRelay(std::move(routes));
    Fd app = connectToRelay();
    fixtures::sendAll(app.get(), request + "ping");
    // The first byte returned is the "p" of "ping": the request itself is not echoed, and what
    // arrived along with it is not lost.
    EXPECT_EQ(fixtures::receiveExactly(app.get(), 4), "ping");
    expectTransfer(app.get(), app.get(), 1 << 20, 4);
    EXPECT_EQ(output.waitForLines(1),
              std::vector<std::string>{"Echoing for Cabang " + cabangID + " to " + peerOf(app)});
    ::shutdown(app.get(), SHUT_WR);
    // Ending the sending side ends the echo, and the relay then closes without further bytes.
    EXPECT_EQ(fixtures::receiveUntilClosed(app.get()), "");
}

TEST_F(RelayServerTest, ConnectionLimitIsReachedAndRecovered)
{
    startRelay(routeToBranch(), 3);
    std::vector<Tunnel> tunnels;
    // openTunnel returns after the branch has been dialled, so the three slots are occupied before
    // the next connection arrives.
    for (int i = 0; i < 3; ++i)
        tunnels.push_back(openTunnel());
    const std::string reached = "Connection limit reached: 3 of 3 open, new connections are closed at once";

    for (int i = 0; i < 2; ++i) {
        Fd refused = connectToRelay();
        // The request is valid and its route exists, so the limit is the one reason left for
        // closing it.
        fixtures::sendAll(refused.get(), request);
        EXPECT_TRUE(fixtures::closedWithoutData(refused.get())) << "connection " << i << " above the limit";
    }
    EXPECT_FALSE(branchWasDialled());
    // Three relaying lines and one for the limit. The second refused connection adds none.
    auto lines = output.waitForLines(4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reached), 1) << "one line for the whole episode";

    // The relay closes the branch side and gives the slot back in one go, before
    // it takes another connection.
    tunnels.front().app.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnels.front().branch.get()), "");
    // Drops the tunnel that has ended; the vector keeps the two that are still open.
    tunnels.erase(tunnels.begin());
    Tunnel next = openTunnel();
    ASSERT_TRUE(next.branch);
    expectTransfer(next.app.get(), next.branch.get(), 1000, 5);
    // Two more lines than before: accepting again, and the relaying line of the new tunnel.
    lines = output.waitForLines(6);
    // 2 of 3 open are the remaining tunnels, without the one being accepted; 2 closed are the
    // connections refused in the loop above. The line is searched for, so its position is not part
    // of the check.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Connection limit: accepting again, 2 of 3 open, 2 closed at the limit"),
        lines.end());

    // Full again: a new episode, reported once more.
    Fd refused = connectToRelay();
    fixtures::sendAll(refused.get(), request);
    EXPECT_TRUE(fixtures::closedWithoutData(refused.get()));
    lines = output.waitForLines(7);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), reached), 2);
}

// Relay and test share one process, so counting its descriptors covers both ends of each
// connection. A single one left behind by the relay would keep the count above the baseline.
TEST_F(RelayServerTest, NoDescriptorsLeftAfterManyConnections)
{
    startRelay(routeToBranch());
    // Taken after the server has started, so the listeners and the io context's own descriptors
    // are already included.
    const int baseline = fixtures::countOpenFds();
    for (int i = 0; i < 20; ++i) {
        // Lives for one round, so the end that is not reset below is closed before the next tunnel
        // opens.
        Tunnel tunnel = openTunnel();
        expectTransfer(tunnel.app.get(), tunnel.branch.get(), 100, 10 + static_cast<unsigned>(i));
        (i % 2 ? tunnel.app : tunnel.branch).reset();
        // The closing side alternates: in even rounds the branch leaves and the application sees
        // the end, in odd rounds the other way round. Both paths by which a tunnel ends are thus
        // exercised ten times.
        EXPECT_TRUE(fixtures::receiveUntilClosed((i % 2 ? tunnel.branch : tunnel.app).get()));
    }
    // Two ways of being refused without a branch connection: a wrong keyword and an identifier
    // that has no route.
    for (const std::string& bytes : {"GET /"s, "CONNXYZ0000000000000"s}) {
        Fd app = connectToRelay();
        fixtures::sendAll(app.get(), bytes);
        EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    }
    // The relay closes its descriptors on the io thread, possibly just after the peer has seen the
    // end, so the count is polled until it matches.
    EXPECT_TRUE(fixtures::eventually([&] { return fixtures::countOpenFds() == baseline; }))
        << fixtures::countOpenFds() << " descriptors open, " << baseline << " before";
}

}  // namespace
