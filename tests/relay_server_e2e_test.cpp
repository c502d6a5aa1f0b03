// Drives the built relay-server, alone and behind the built client: the whole
// path from a local application through the client and the relay to a branch
// service. The client dials port 4000, so this process first moves into a
// network namespace of its own, where the relay can take that port.

#include "private_network.hpp"
#include "process.hpp"
#include "running_client.hpp"
#include "sockets.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using fixtures::exitedWith;
using fixtures::Fd;
using fixtures::Process;
using Lines = std::vector<std::string>;

// CLIENT_BINARY and RELAY_SERVER_BINARY are macros the build has to define as string literals
// holding the paths of the two programs.
const std::string clientBinary = CLIENT_BINARY;
const std::string relayServerBinary = RELAY_SERVER_BINARY;
// The same number stands in relayListening below, and startRelay waits for that exact text, so the
// two have to change together.
constexpr std::uint16_t relayPort = 4000;
const std::string relayListening = "Relay server listening on 127.0.0.1:4000";

// Without address reuse, so the kernel skips ports that earlier tests left in
// TIME_WAIT and a program can bind the port it is given.
std::uint16_t unusedPort()
{
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which asks the kernel to choose one; localPort reads the choice back
    // after the bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Zero is no usable port, so it can stand for failure; startClient checks for it before
    // launching anything.
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 0;
    return fixtures::localPort(probe.get());
}

// Works for listening and connected sockets alike. For a connection made to the relay, this local
// port is the one the relay prints as its peer's.
std::string port(const Fd& fd)
{
    return std::to_string(fixtures::localPort(fd.get()));
}

// A folder that is removed with everything in it.
class TemporaryFolder {
public:
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and the name
    // is stored after the call. If it fails, the exception leaves the constructor and the
    // destructor does not run, so nothing is removed.
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder()
    {
        // The overload taking an error code does not report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder a second time, or while the other object still uses it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Returns the full path, ready to be put into an option such as --routes. The stream is a
    // temporary that closes at the end of its statement, so the content is written out before a
    // program is told the path.
    std::string write(const std::string& name, const std::string& content) const
    {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// --- The command line: cases that end at once ------------------------------------

struct ExitCase {
    const char* name;
    std::vector<std::string> args;  // "{routes}" stands for a file holding routesText
    std::string routesText;
    std::string out;  // for help, its first line
    std::string err;  // after "relay-server: ", with "{routes}" as above
    // The plain exit code; exitedWith turns it into the form that Process reports.
    int status;
};

// GoogleTest finds this function by argument type and prints the case's name in failure messages
// instead of a dump of the struct.
void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayServerExits : public testing::TestWithParam<ExitCase> {};

// Runs the program once per case and compares its two output streams and its status. Success is
// expected to leave stderr empty, and failure to leave stdout empty.
TEST_P(RelayServerExits, WithOutputAndStatus)
{
    const ExitCase& c = GetParam();
    TemporaryFolder folder;
    // Written for each case, also when no argument mentions it; a case without routesText gets an
    // empty file.
    const std::string routes = folder.write("routes.txt", c.routesText);
    // The folder's name is random, so arguments and expected errors carry a marker that is
    // replaced here. The 8 is the length of "{routes}". The first occurrence is replaced, and text
    // without the marker comes back unchanged.
    auto substitute = [&](std::string text) {
        if (const auto at = text.find("{routes}"); at != std::string::npos)
            text.replace(at, 8, routes);
        return text;
    };
    std::vector<std::string> argv{"relay-server"};
    for (const std::string& arg : c.args)
        argv.push_back(substitute(arg));
    Process relay(relayServerBinary, argv);
    const auto finished = relay.finish();
    // The status is empty while the program still runs, so this must stop the test before the next
    // line dereferences it.
    ASSERT_TRUE(finished.status) << "relay-server still runs";
    EXPECT_EQ(*finished.status, exitedWith(c.status));
    if (c.status == 0) {
        // Just the start of the help is compared, so the list of options can grow without touching
        // this test.
        EXPECT_TRUE(finished.out.starts_with(c.out)) << finished.out;
        EXPECT_EQ(finished.err, "");
    } else {
        EXPECT_EQ(finished.out, "") << "it must not start";
        EXPECT_EQ(finished.err, "relay-server: " + substitute(c.err) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, RelayServerExits,
    testing::Values(
        ExitCase{"Help", {"--help"}, "", "Usage: relay-server [options]\n", "", 0},
        ExitCase{
            "NoRoutes", {}, "", "", "no routes: give at least one --route, --routes or --echo-route (see --help)", 2},
        ExitCase{"UnknownOption", {"--port=4000"}, "", "", "unknown option \"--port\" (see --help)", 2},
        ExitCase{"RouteWithoutPort",
                 {"--route=ABC=127.0.0.1"},
                 "",
                 "",
                 "invalid --route \"ABC=127.0.0.1\": missing port (expected HOST:PORT)",
                 2},
        ExitCase{"MalformedRoutesFileLine",
                 {"--echo-route=E", "--routes={routes}"},
                 "# branches\nABC=127.0.0.1:5432\nXYZ 127.0.0.1:5433\n",
                 "",
                 "{routes}:3: missing \"=\" (expected ID=HOST:PORT)",
                 2},
        ExitCase{"RoutesFileRepeatsABranch",
                 {"--routes={routes}"},
                 "ABC=127.0.0.1:5432\nABC=127.0.0.1:5433\n",
                 "",
                 "{routes}:2: a second route for ABC0000000000000",
                 2},
        ExitCase{"MissingRoutesFile",
                 {"--routes=/nonexistent/routes.txt"},
                 "",
                 "",
                 "cannot read routes file \"/nonexistent/routes.txt\": No such file or directory",
                 2}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(RelayServerListen, PortInUseFailsWithTheBindError)
{
    // Keeps the port taken until the relay has tried to bind it and ended.
    Fd occupant = fixtures::listenLoopback();
    const std::string address = "127.0.0.1:" + port(occupant);
    Process relay(relayServerBinary, {"relay-server", "--listen=" + address, "--echo-route=ABC"});
    const auto finished = relay.finish();
    ASSERT_TRUE(finished.status) << "relay-server still runs";
    EXPECT_EQ(*finished.status, exitedWith(1));
    // This failure goes to stdout with status 1, while a bad command line goes to stderr with
    // status 2. Comparing the whole output also shows that no route line is printed when the
    // listener cannot be opened.
    EXPECT_EQ(finished.out,
              "Error listening on " + address + ": listen tcp " + address + ": bind: Address already in use\n");
    EXPECT_EQ(finished.err, "");
}

// The listener breaks under the relay (shut down through a copy of its
// descriptor): it says so and ends with status 1, as the client does, so
// that a supervisor starts it again.
TEST(RelayServerListen, ABrokenListenerEndsItWithStatusOne)
{
    const std::uint16_t free = fixtures::freeLoopbackPort();
    const std::string address = "127.0.0.1:" + std::to_string(free);
    Process relay(relayServerBinary, {"relay-server", "--listen=" + address, "--echo-route=ABC"});
    ASSERT_TRUE(relay.nextLine());  // the route
    // Waiting for this line ensures the listener exists before listenerOf looks for it in the
    // process.
    ASSERT_EQ(relay.nextLine(), "Relay server listening on " + address);
    const Fd listener = fixtures::listenerOf(relay.pid(), free);
    ASSERT_TRUE(listener) << "cannot take the relay's listener";
    // Shutdown acts on the socket itself, which both descriptors share, so the relay's pending
    // accept fails with "Invalid argument". Closing the copy would leave the relay's own
    // descriptor working.
    ASSERT_EQ(::shutdown(listener.get(), SHUT_RD), 0);
    const auto finished = relay.finish();
    ASSERT_TRUE(finished.status) << "relay-server still runs";
    EXPECT_EQ(*finished.status, exitedWith(1));
    EXPECT_EQ(finished.out, "Error accepting connection: accept tcp " + address + ": accept4: Invalid argument\n");
}

// --- Both programs ---------------------------------------------------------------

class WholePath : public testing::Test {
protected:
    // An empty problem text means the process has its own network namespace. A skip raised in
    // SetUp also keeps the test body from running, so port 4000 is not touched outside the
    // namespace.
    void SetUp() override
    {
        if (!fixtures::privateNetworkProblem().empty())
            GTEST_SKIP() << "needs a private network namespace: " << fixtures::privateNetworkProblem();
    }

    // Starts relay-server on 127.0.0.1:4000 and returns the lines it wrote
    // before its listening line.
    Lines startRelay(std::vector<std::string> args)
    {
        // The first element becomes the program's argv[0], so callers pass just the options.
        args.insert(args.begin(), "relay-server");
        relay.emplace(relayServerBinary, args);
        Lines before;
        // Ends at the listening line, after which connections can be made. If no further line
        // comes, the loop falls through to the failure below.
        while (auto line = relay->nextLine()) {
            if (*line == relayListening)
                return before;
            before.push_back(*line);
        }
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // and the test goes on with the lines collected so far.
        ADD_FAILURE() << "relay-server did not start; its error output: " << relay->finish(1s).err;
        return before;
    }

    // Returns once the client has said that it listens, so connectApp may follow at once. An
    // ASSERT failing in here leaves just this helper, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void startClient(const std::string& id)
    {
        clientPort = unusedPort();
        ASSERT_NE(clientPort, 0);
        client.emplace(clientBinary, std::vector<std::string>{"client", "--port=" + std::to_string(clientPort), id});
        ASSERT_EQ(client->nextLine(), "Client listening on 127.0.0.1:" + std::to_string(clientPort));
    }

    // Needs the clientPort set by startClient. A failed connection is recorded but still returned,
    // so the test continues with an empty descriptor.
    Fd connectApp()
    {
        Fd app = fixtures::connectTo("127.0.0.1", clientPort);
        EXPECT_TRUE(app) << "the client refused the local connection";
        return app;
    }

    // A connection straight to the relay, as a tunnel client would make it.
    static Fd connectToRelay()
    {
        Fd conn = fixtures::connectTo("127.0.0.1", relayPort);
        EXPECT_TRUE(conn) << "the relay refused a connection";
        return conn;
    }

    // Sends and receives at the same time, because a megabyte can fill the socket buffers and
    // block a sender whose peer is not being read. Both descriptors may be the same one, as with
    // an echo. Comparing size and checksum keeps a mismatch from printing the payload.
    static void expectCarried(int from, int to, std::size_t size, unsigned seed)
    {
        const std::string sent = fixtures::randomBytes(size, seed);
        const std::string received = fixtures::sendWhileReceiving(from, to, sent);
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_EQ(fixtures::checksum(received), fixtures::checksum(sent));
    }

    // For lines whose middle is a port the test cannot know, such as the client's own port towards
    // the relay. The length check demands at least one character between prefix and suffix and
    // keeps the two from overlapping; the middle itself is not examined. A missing line does not
    // match.
    static bool matches(const std::optional<std::string>& line, const std::string& prefix, const std::string& suffix)
    {
        return line && line->starts_with(prefix) && line->ends_with(suffix) &&
               line->size() > prefix.size() + suffix.size();
    }

    // Optional, because constructing a Process launches its program and the arguments are known
    // only inside the test. Members are destroyed in reverse order, so the client goes before the
    // relay.
    std::optional<Process> relay;
    std::optional<Process> client;
    std::uint16_t clientPort = 0;
};

TEST_F(WholePath, CarriesPayloadsBothWaysToABranchService)
{
    Fd branch = fixtures::listenLoopback();
    const std::string branchAddress = "127.0.0.1:" + port(branch);
    EXPECT_EQ(startRelay({"--route=ABC=" + branchAddress}), Lines{"Route ABC0000000000000 -> " + branchAddress});
    ASSERT_NO_FATAL_FAILURE(startClient("ABC"));

    Fd app = connectApp();
    // Sent before the branch has accepted a connection, so the bytes have to be kept along the
    // path and delivered first.
    fixtures::sendAll(app.get(), "early");
    Fd branchEnd = fixtures::acceptWithin(branch.get());
    ASSERT_TRUE(branchEnd) << "no tunnel reached the branch";
    // The request ends at the relay: the branch sees only the application's bytes.
    EXPECT_EQ(fixtures::receiveExactly(branchEnd.get(), 5), "early");
    // Different seeds give the two directions different payloads.
    expectCarried(app.get(), branchEnd.get(), 1 << 20, 1);
    expectCarried(branchEnd.get(), app.get(), 1 << 20, 2);

    EXPECT_EQ(client->nextLine(), "Requested connection to Cabang with ID: ABC0000000000000");
    const auto line = relay->nextLine();
    EXPECT_PRED3(matches, line, "Relaying 127.0.0.1:", " to Cabang ABC0000000000000 at " + branchAddress);

    // The close has to travel from the branch through relay and client to the application. The
    // empty string, as opposed to no value, means the stream ended without stray bytes.
    branchEnd.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(app.get()), "");
}

TEST_F(WholePath, EchoRouteAnswersThroughTheClient)
{
    EXPECT_EQ(startRelay({"--echo-route=ABC"}), Lines{"Route ABC0000000000000 -> echo"});
    ASSERT_NO_FATAL_FAILURE(startClient("ABC"));
    Fd app = connectApp();
    // The application is both source and destination: what it sends goes through client and relay
    // and returns on the same connection.
    expectCarried(app.get(), app.get(), 1 << 20, 3);
    EXPECT_PRED3(matches, relay->nextLine(), "Echoing for Cabang ABC0000000000000 to 127.0.0.1:", "");
}

// The real interpreter behind any wrapper on the path, so that killing the
// process kills the server; empty when there is none.
std::string pythonInterpreter()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    // Walks the colon-separated list. For "/a:/b", with size 5, the entries start at 0 and 3; the
    // last search finds no colon, std::min turns that into 5, and the next start of 6 ends the
    // loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/python3";
        start = end + 1;
        if (::access(candidate.c_str(), X_OK) != 0)
            continue;
        // A wrapper script would start the interpreter as another process, so the candidate is
        // asked for the path of the interpreter that really runs.
        Process probe(candidate, {"python3", "-c", "import sys; print(sys.executable)"});
        const auto finished = probe.finish(30s);
        // A candidate that fails, hangs or prints nothing is passed over and the search goes on
        // with the next directory; an empty status compares unequal to any exit status.
        if (finished.status == exitedWith(0) && !finished.out.empty())
            return finished.out.substr(0, finished.out.find('\n'));
    }
    return {};
}

TEST_F(WholePath, HttpServiceServesAFileThroughTheTunnel)
{
    const std::string python = pythonInterpreter();
    if (python.empty())
        GTEST_SKIP() << "no python3 for the HTTP service";
    // Declared before the HTTP process, so it is destroyed after it and the folder exists as long
    // as the service runs.
    TemporaryFolder site;
    const std::string blob = fixtures::randomBytes(300000, 4);
    site.write("blob", blob);
    const std::string httpPort = std::to_string(unusedPort());
    // With -u Python does not buffer its output; otherwise the "Serving HTTP" line could stay
    // inside the process and the wait below would run out.
    Process http(python,
                 {"python3", "-u", "-m", "http.server", httpPort, "--bind", "127.0.0.1", "--directory", site.path()});
    const auto serving = http.nextLine(30s);
    ASSERT_TRUE(serving && serving->starts_with("Serving HTTP on 127.0.0.1 port " + httpPort))
        << "the HTTP service did not start";

    startRelay({"--route=WEB=127.0.0.1:" + httpPort});
    ASSERT_NO_FATAL_FAILURE(startClient("WEB"));
    Fd app = connectApp();
    fixtures::sendAll(app.get(), "GET /blob HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    // HTTP/1.0: the service closes after the body, which ends the tunnel.
    const auto response = fixtures::receiveUntilClosed(app.get(), 30s);
    ASSERT_TRUE(response) << "the response did not end";
    EXPECT_TRUE(response->starts_with("HTTP/1.0 200 OK\r\n")) << response->substr(0, 200);
    const auto headersEnd = response->find("\r\n\r\n");
    ASSERT_NE(headersEnd, std::string::npos);
    // Skips the four bytes of the blank line. The first match is the end of the headers, even if
    // the random body happens to hold the same sequence.
    const std::string body = response->substr(headersEnd + 4);
    EXPECT_EQ(body.size(), blob.size());
    EXPECT_EQ(fixtures::checksum(body), fixtures::checksum(blob));
}

TEST_F(WholePath, UnknownIdentifierClosesTheTunnel)
{
    Fd branch = fixtures::listenLoopback();
    startRelay({"--route=ABC=127.0.0.1:" + port(branch)});
    ASSERT_NO_FATAL_FAILURE(startClient("XYZ"));
    Fd app = connectApp();
    fixtures::sendAll(app.get(), "payload");
    // The client accepts the local connection before the relay has judged the identifier, so the
    // refusal reaches the application as a close without data.
    EXPECT_TRUE(fixtures::closedWithoutData(app.get()));
    EXPECT_EQ(client->nextLine(), "Requested connection to Cabang with ID: XYZ0000000000000");
    EXPECT_PRED3(matches, relay->nextLine(), "No route for Cabang ID XYZ0000000000000 requested by 127.0.0.1:", "");
    // A wait of zero is enough: the relay has already reported its decision, and a dialled
    // connection would be waiting in the backlog.
    EXPECT_FALSE(fixtures::acceptWithin(branch.get(), 0ms));
}

TEST_F(WholePath, MalformedRequestIsClosedWithOneLine)
{
    startRelay({"--echo-route=ABC"});
    // Goes around the client, which would send a well-formed request. The peer's port is therefore
    // known, and the line can be compared exactly.
    Fd conn = connectToRelay();
    fixtures::sendAll(conn.get(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(fixtures::closedWithoutData(conn.get()));
    EXPECT_EQ(relay->nextLine(),
              "Error reading tunnel request from 127.0.0.1:" + port(conn) + ": expected \"CONN\", received \"GET \"");
}

TEST_F(WholePath, ConnectionLimitIsReachedAndRecovered)
{
    startRelay({"--echo-route=ABC", "--max-connections=1"});
    const std::string request = "CONNABC0000000000000";
    Fd first = connectToRelay();
    fixtures::sendAll(first.get(), request + "1");
    // The echoed byte proves that the first connection has been accepted and occupies the single
    // slot before the second one is made.
    ASSERT_EQ(fixtures::receiveExactly(first.get(), 1), "1");
    EXPECT_PRED3(matches, relay->nextLine(), "Echoing for Cabang ABC0000000000000 to 127.0.0.1:", "");

    Fd refused = connectToRelay();
    fixtures::sendAll(refused.get(), request);
    EXPECT_TRUE(fixtures::closedWithoutData(refused.get()));
    EXPECT_EQ(relay->nextLine(), "Connection limit reached: 1 of 1 open, new connections are closed at once");

    // The echo ends with the first connection and gives its slot back.
    ::shutdown(first.get(), SHUT_WR);
    // Waiting for the end of the stream before connecting again gives the relay the chance to free
    // the slot.
    EXPECT_EQ(fixtures::receiveUntilClosed(first.get()), "");
    Fd next = connectToRelay();
    fixtures::sendAll(next.get(), request + "2");
    EXPECT_EQ(fixtures::receiveExactly(next.get(), 1), "2");
    // The counts describe the moment before the new connection is added: 0 of 1 open, and 1 turned
    // away, namely the refused one above. The line comes before the new connection's own echo
    // line.
    EXPECT_EQ(relay->nextLine(), "Connection limit: accepting again, 0 of 1 open, 1 closed at the limit");
}

}  // namespace

namespace {

struct UnreadCase {
    const char* name;
    bool branchAnswers;  // else the tunnel client answers and the branch sends what nobody reads
};

void PrintTo(const UnreadCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayServerOrderlyEnd : public WholePath, public testing::WithParamInterface<UnreadCase> {};

// The relay server's tunnels end as the client's: a peer that never reads
// what the other sends answers and ends its side, and its answer reaches the
// other, a slow reader, in full, then the end.
TEST_P(RelayServerOrderlyEnd, TheAnswerOverUnreadBytesArrivesInFullThenTheEnd)
{
    Fd branch = fixtures::listenLoopback();
    startRelay({"--route=ABC=127.0.0.1:" + port(branch)});
    Fd tunnelClient = connectToRelay();
    fixtures::sendAll(tunnelClient.get(), "CONNABC0000000000000");
    Fd branchEnd = fixtures::acceptWithin(branch.get());
    ASSERT_TRUE(branchEnd) << "no tunnel reached the branch";
    EXPECT_PRED3(matches, relay->nextLine(),
                 "Relaying 127.0.0.1:", " to Cabang ABC0000000000000 at 127.0.0.1:" + port(branch));

    const Fd& reader = GetParam().branchAnswers ? tunnelClient : branchEnd;
    const Fd& ender = GetParam().branchAnswers ? branchEnd : tunnelClient;
    const std::string answer = fixtures::randomBytes(8 << 20, 31);
    const auto [unread, received] = fixtures::answerOverUnreadBytes(reader.get(), ender.get(), answer, 30s);
    ASSERT_GT(unread, 0u) << "the relay server never stopped taking bytes";
    ASSERT_TRUE(received) << "the answer never ended";
    EXPECT_TRUE(received->orderly) << "a reset after " << received->bytes.size() << " of " << answer.size() << " bytes";
    EXPECT_EQ(received->bytes.size(), answer.size());
    EXPECT_EQ(fixtures::checksum(received->bytes), fixtures::checksum(answer));
}

INSTANTIATE_TEST_SUITE_P(WholePath, RelayServerOrderlyEnd,
                         testing::Values(UnreadCase{"TheBranchAnswers", true},
                                         UnreadCase{"TheTunnelClientAnswers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
