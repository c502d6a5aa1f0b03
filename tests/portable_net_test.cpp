// The listener, the dialler, the relay and whole tunnels through a fake relay,
// driven with Asio's own sockets only, so that the same tests run on every
// system the client is built for.

#include "completion.hpp"
#include "dial.hpp"
#include "listener.hpp"
#include "net_error.hpp"
#include "relay.hpp"
#include "tunnel.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// An upper bound for run() and for the wait in TearDown, each on its own; a test that passes does
// not wait for it to run out.
constexpr auto timeout = 30s;
// Sixteen bytes, so that "CONN" and the ID together make the 20 bytes that openTunnel reads as the
// request.
const std::string cabangID = "ABC0000000000000";

// The same seed gives the same bytes on every system, as the standard fixes the output of mt19937.
// Different seeds for the two directions let a test notice bytes that went the wrong way.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    // The cast keeps the low eight bits of each number, so NUL, line ends and bytes above 127 can
    // turn up too.
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Both parameters are references, so the caller keeps the socket and the string alive until the
// await is over. A failed write throws, and run() passes the exception on to the test.
awaitable<void> sendAll(tcp::socket& socket, const std::string& bytes)
{
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

// What arrives until end of stream or an error.
awaitable<std::string> readUntilClosed(tcp::socket& socket)
{
    std::string received;
    std::array<char, 65536> buffer;
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), noThrow);
        // End of stream and a reset both land here, and the caller gets the bytes so far without
        // learning which it was. A test that must see a connection closed therefore only needs
        // this to return.
        if (error)
            co_return received;
        received.append(buffer.data(), n);
    }
}

// Exactly n bytes, or fewer when the peer ends first.
awaitable<std::string> readExactly(tcp::socket& socket, std::size_t n)
{
    std::string received(n, '\0');
    // async_read completes when the buffer is full or on an error, and got counts what came in
    // before that. If the peer ends after 3 of 20 bytes, the resize cuts the 17 filler zeros off.
    auto [error, got] = co_await asio::async_read(socket, asio::buffer(received), noThrow);
    received.resize(got);
    co_return received;
}

// Each test runs as a coroutine on an io thread, with the code under test;
// the test thread waits for it a bounded time.
class PortableNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The work guard keeps run() from returning before the first scenario is spawned. The
        // promise is set after run() because a thread's join() has no time limit, while TearDown
        // can wait on a future with one.
        runner = std::thread([this] {
            io.run();
            ranOut.set_value();
        });
    }

    void TearDown() override
    {
        // Posted, because a cancellation signal is not thread-safe and the accept loop it reaches
        // runs on the io thread. The post comes before the guard is dropped: being queued work
        // itself, it still runs before run() can return.
        asio::post(io, [this] { stopAccepting.emit(asio::cancellation_type::terminal); });
        work.reset();
        if (ranOut.get_future().wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "tasks were left running after the test";
            // Without this, join() would wait for the tasks left over and the whole test program
            // would hang instead of reporting one failure.
            io.stop();
        }
        runner.join();
    }

    // Named by the caller and alive until it returns: a lambda coroutine keeps
    // only a reference to its captures.
    template <typename T>
    T run(awaitable<T> scenario)
    {
        // The future carries the scenario's result, or its exception, from the io thread to the
        // test thread. The scenario must not block its thread, since the client code under test
        // runs on the same one.
        auto result = asio::co_spawn(io, std::move(scenario), asio::use_future);
        if (result.wait_for(timeout) != std::future_status::ready)
            throw std::runtime_error("the scenario did not finish in time");
        // Rethrows what the scenario threw, so a failed connect or write inside it ends the test
        // as a failure.
        return result.get();
    }

    // Port 0 lets the system choose a free port. The acceptor listens as soon as it is built, so a
    // connection made before the test calls async_accept waits in the backlog instead of being
    // refused.
    tcp::acceptor openRelay() { return tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)); }

    // Starts the client's accept loop on an ephemeral port, its tunnels going
    // to the relay on relayPort.
    std::uint16_t startTunnels(std::uint16_t relayPort, const std::string& id = cabangID)
    {
        Listener listener = openListener(io.get_executor(), 0);
        if (!listener.acceptor)
            throw std::runtime_error(listener.error);
        // Read before the acceptor is moved into the loop, as it cannot be asked afterwards.
        const std::uint16_t port = listener.acceptor->local_endpoint().port();
        // The slot is how the signal sent in TearDown reaches the loop; a pending accept would
        // otherwise keep run() from returning. A signal's slot holds one handler, so a test can
        // start one such loop only.
        asio::co_spawn(io, acceptLoop(std::move(*listener.acceptor), id, loops, ServerAddress{"127.0.0.1", relayPort}),
                       asio::bind_cancellation_slot(stopAccepting.slot(), asio::detached));
        return port;
    }

    // Completes once the system has made the connection, which says nothing yet about the client
    // having accepted it or reached the relay.
    awaitable<tcp::socket> connectApp(std::uint16_t port)
    {
        tcp::socket app(io);
        const tcp::endpoint listener(asio::ip::address_v4::loopback(), port);
        co_await app.async_connect(listener, asio::use_awaitable);
        co_return app;
    }

    // The two outer ends of one tunnel, with the client under test between them: what is written
    // to one should come out of the other.
    struct Tunnel {
        tcp::socket app;
        tcp::socket server;
    };

    // A local connection whose tunnel the relay has taken, request read.
    awaitable<Tunnel> openTunnel(tcp::acceptor& relay, std::uint16_t port)
    {
        // The application connects first, because the client dials the relay only for a local
        // connection. The two sockets belong together only while no other tunnel is being opened
        // at the same time.
        tcp::socket app = co_await connectApp(port);
        tcp::socket server = co_await relay.async_accept(asio::use_awaitable);
        // Reading exactly the request leaves the stream at the first application byte. The check
        // below expects the default ID, so a test that starts its tunnels with another one has to
        // read the request itself.
        const std::string request = co_await readExactly(server, 20);
        EXPECT_EQ(request, "CONN" + cabangID);
        co_return Tunnel{std::move(app), std::move(server)};
    }

    // Declared before the members built from its executor, so that it is destroyed after them.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::cancellation_signal stopAccepting;
    std::promise<void> ranOut;
    std::thread runner;
    // Tunnels stay on the test's loop.
    RelayLoops loops{io.get_executor(), 0};
};

TEST_F(PortableNetTest, ListenerIsLoopbackOnlyWithoutAddressReuse)
{
    Listener listener = openListener(io.get_executor(), 0);
    ASSERT_TRUE(listener.acceptor) << listener.error;
    EXPECT_EQ(listener.acceptor->local_endpoint().address(), asio::ip::make_address("127.0.0.1"));
    // get_option overwrites this with the socket's actual setting. Asio's acceptor constructor
    // turns reuse on unless told otherwise, and on Windows that option can let a second socket
    // bind a port already in use.
    tcp::acceptor::reuse_address reuse;
    listener.acceptor->get_option(reuse);
    EXPECT_FALSE(reuse.value());
}

TEST_F(PortableNetTest, PortInUseFailsAtBind)
{
    // Stays open to the end of the test, since it is what holds the port against the second
    // listener.
    Listener first = openListener(io.get_executor(), 0);
    ASSERT_TRUE(first.acceptor) << first.error;
    const std::uint16_t port = first.acceptor->local_endpoint().port();

    Listener second = openListener(io.get_executor(), port);

    EXPECT_FALSE(second.acceptor);
    const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ";
    // The cause after the prefix is the system's own text and differs between systems, so the test
    // only asks that there is one.
    EXPECT_TRUE(second.error.starts_with(prefix) && second.error.size() > prefix.size()) << second.error;
    // System messages on Windows can end in a line break, which would split the error over two
    // lines.
    EXPECT_EQ(second.error.find_first_of("\r\n"), std::string::npos) << second.error;
}

TEST_F(PortableNetTest, PortOutOfRangeIsRefusedBeforeAnySocket)
{
    // The nearest values outside 0 to 65535. Cut down to 16 bits they would become 65535 and 0,
    // both usable ports, so the check has to come before any such conversion.
    for (std::int32_t port : {-1, 65536}) {
        Listener listener = openListener(io.get_executor(), port);
        EXPECT_FALSE(listener.acceptor);
        EXPECT_EQ(listener.error, "listen tcp: address " + std::to_string(port) + ": invalid port");
    }
}

struct IdCase {
    const char* name;
    // A std::string and not a character pointer, because one case starts with a NUL byte and would
    // otherwise end there.
    std::string id;
};

// Keeps GoogleTest from printing the ID itself, which may hold control bytes.
void PrintTo(const IdCase& c, std::ostream* out)
{
    *out << c.name;
}

class PortableRequestTest : public PortableNetTest, public ::testing::WithParamInterface<IdCase> {};

// The application writes and half-closes before the relay even accepts: its
// bytes wait until the request has gone out.
TEST_P(PortableRequestTest, RequestPrecedesApplicationBytes)
{
    const std::string& id = GetParam().id;
    // Guards the table below, where the size counts bytes and not characters: the Utf8 case is 1 +
    // 2 + 5 + 3 + 3 + 2 = 16.
    ASSERT_EQ(id.size(), 16u);
    tcp::acceptor relay = openRelay();
    const std::uint16_t port = startTunnels(relay.local_endpoint().port(), id);

    auto scenario = [&]() -> awaitable<std::string> {
        tcp::socket app = co_await connectApp(port);
        co_await sendAll(app, "early application bytes");
        app.shutdown(tcp::socket::shutdown_send);
        tcp::socket server = co_await relay.async_accept(asio::use_awaitable);
        // Reading to the end shows two things: nothing follows the application's bytes, and the
        // half-close made before the tunnel existed was carried across. If it were not, this would
        // wait until run() gives up.
        co_return co_await readUntilClosed(server);
    };
    EXPECT_EQ(run(scenario()), "CONN" + id + "early application bytes");
}

INSTANTIATE_TEST_SUITE_P(Portable, PortableRequestTest,
                         ::testing::Values(IdCase{"Padded", cabangID}, IdCase{"Full", "0123456789abcdef"},
                                           IdCase{"Utf8", "Z\xc3\xbcrich-\xe6\x94\xaf\xe5\xba\x97-0"},
                                           IdCase{"AnyBytes", "\0\xff\r\n CONN\xe2\x82\xac\x01\x02\x03\x04"s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortableNetTest, LargePayloadsCrossUnchangedBothWays)
{
    tcp::acceptor relay = openRelay();
    const std::uint16_t port = startTunnels(relay.local_endpoint().port());
    // 4 << 20 is 4194304 bytes each way, so one direction takes many reads and writes to cross.
    const std::string upload = randomBytes(4 << 20, 1);
    const std::string download = randomBytes(4 << 20, 2);

    auto scenario = [&]() -> awaitable<std::pair<std::string, std::string>> {
        Tunnel tunnel = co_await openTunnel(relay, port);
        // The four operations run side by side. Awaited one after another, a send could stall for
        // good once the buffers on the way are full, with nobody reading yet. The sends yield no
        // value, so the result holds just the two strings, in the order of the reads.
        auto [atServer, atApp] =
            co_await (sendAll(tunnel.app, upload) && sendAll(tunnel.server, download) &&
                      readExactly(tunnel.server, upload.size()) && readExactly(tunnel.app, download.size()));
        co_return std::pair{std::move(atServer), std::move(atApp)};
    };
    const auto [atServer, atApp] = run(scenario());
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of random
    // bytes.
    EXPECT_TRUE(atServer == upload) << "the upload arrived changed (" << atServer.size() << " bytes)";
    EXPECT_TRUE(atApp == download) << "the download arrived changed (" << atApp.size() << " bytes)";
}

enum class Side { Application, Server };
// A half-close ends only the sending direction, so that side can still read and notice the client
// closing; after a full close there is no socket left to read from.
enum class Ending { HalfClose, Close };

struct EndingCase {
    const char* name;
    Side side;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

class PortableEndingTest : public PortableNetTest, public ::testing::WithParamInterface<EndingCase> {};

// Bytes sent before the end still arrive; then the other side sees end of
// stream, and a side that only half-closed sees its connection closed too.
TEST_P(PortableEndingTest, OneSideEndingClosesBoth)
{
    const EndingCase& c = GetParam();
    tcp::acceptor relay = openRelay();
    const std::uint16_t port = startTunnels(relay.local_endpoint().port());

    auto scenario = [&]() -> awaitable<std::pair<std::string, std::string>> {
        Tunnel tunnel = co_await openTunnel(relay, port);
        tcp::socket& ender = c.side == Side::Application ? tunnel.app : tunnel.server;
        tcp::socket& other = c.side == Side::Application ? tunnel.server : tunnel.app;
        co_await sendAll(ender, "last words");
        if (c.ending == Ending::HalfClose)
            ender.shutdown(tcp::socket::shutdown_send);
        else
            ender.close();
        // Returns only when the other side's connection has ended too, so it checks both the last
        // bytes and the close.
        std::string atOther = co_await readUntilClosed(other);
        // Awaited outside a conditional expression: g++ 12 mishandles those.
        std::string atEnder;
        // Comes back once the client has closed this side as well. After a full close atEnder
        // simply stays empty.
        if (c.ending == Ending::HalfClose)
            atEnder = co_await readUntilClosed(ender);
        co_return std::pair{std::move(atOther), std::move(atEnder)};
    };
    const auto [atOther, atEnder] = run(scenario());
    EXPECT_EQ(atOther, "last words");
    EXPECT_EQ(atEnder, "");
}

INSTANTIATE_TEST_SUITE_P(Portable, PortableEndingTest,
                         ::testing::Values(EndingCase{"ApplicationHalfCloseClosesBoth", Side::Application,
                                                      Ending::HalfClose},
                                           EndingCase{"ApplicationCloseClosesServer", Side::Application, Ending::Close},
                                           EndingCase{"ServerHalfCloseClosesBoth", Side::Server, Ending::HalfClose},
                                           EndingCase{"ServerCloseClosesLocal", Side::Server, Ending::Close}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tunnels opened together each carry their own bytes, in both directions.
TEST_F(PortableNetTest, ManyTunnelsAtOnceStayApart)
{
    constexpr int count = 64;
    tcp::acceptor relay = openRelay();
    const std::uint16_t port = startTunnels(relay.local_endpoint().port());

    auto scenario = [&]() -> awaitable<int> {
        std::vector<tcp::socket> apps;
        for (int i = 0; i < count; ++i) {
            tcp::socket app = co_await connectApp(port);
            apps.push_back(std::move(app));
        }
        for (int i = 0; i < count; ++i) {
            // The dot marks where the number ends, as it may have one digit or two.
            const std::string up = "up " + std::to_string(i) + ".";
            co_await sendAll(apps[static_cast<std::size_t>(i)], up);
        }
        int intact = 0;
        // The relay takes the tunnels in any order: each names its application.
        for (int i = 0; i < count; ++i) {
            tcp::socket server = co_await relay.async_accept(asio::use_awaitable);
            const std::string request = co_await readExactly(server, 20);
            // For "up 17." this takes "up ", and the loop then adds "1", "7" and ".". Single bytes
            // are needed because a longer read could ask for more than was sent, and the
            // application sends nothing further until it has been identified.
            std::string up = co_await readExactly(server, 3);
            while (!up.ends_with(".")) {
                const std::string more = co_await readExactly(server, 1);
                // An empty read means the tunnel ended early. Leaving the loop avoids spinning on
                // it, and stoi then throws for want of digits, which fails the test.
                if (more.empty())
                    break;
                up += more;
            }
            // stoi stops at the dot, so "17." gives 17.
            const int which = std::stoi(up.substr(3));
            tcp::socket& app = apps[static_cast<std::size_t>(which)];
            // Both ways still, with the tunnels before this one already ended.
            const std::string expected = "down " + std::to_string(which) + ".";
            co_await sendAll(server, expected);
            co_await sendAll(app, "bye");
            const std::string bye = co_await readExactly(server, 3);
            // Ends this tunnel alone, so that the read on the application's side finishes while
            // the later tunnels stay open.
            server.close();
            const std::string down = co_await readUntilClosed(app);
            // Adds 1 when the request and both messages are right and 0 otherwise, so only 64
            // intact tunnels give the expected count.
            intact += request == "CONN" + cabangID && bye == "bye" && down == expected;
        }
        co_return intact;
    };
    EXPECT_EQ(run(scenario()), count);
}

// The relay may speak first; its bytes do not wait for the application's.
TEST_F(PortableNetTest, ServerBytesSentAtAcceptReachApplication)
{
    tcp::acceptor relay = openRelay();
    const std::uint16_t port = startTunnels(relay.local_endpoint().port());
    const std::string greeting = "greeting from the relay";

    auto scenario = [&]() -> awaitable<std::pair<std::string, std::string>> {
        tcp::socket app = co_await connectApp(port);
        tcp::socket server = co_await relay.async_accept(asio::use_awaitable);
        co_await sendAll(server, greeting);
        // The application has sent nothing at this point, nor does it later. A client that waited
        // for its bytes before copying the relay's would leave this read hanging until run() gives
        // up.
        std::string atApp = co_await readExactly(app, greeting.size());
        std::string request = co_await readExactly(server, 20);
        co_return std::pair{std::move(atApp), std::move(request)};
    };
    const auto [atApp, request] = run(scenario());
    EXPECT_EQ(atApp, greeting);
    EXPECT_EQ(request, "CONN" + cabangID);
}

TEST_F(PortableNetTest, ServerClosingAtAcceptClosesLocal)
{
    tcp::acceptor relay = openRelay();
    const std::uint16_t port = startTunnels(relay.local_endpoint().port());

    auto scenario = [&]() -> awaitable<std::string> {
        tcp::socket app = co_await connectApp(port);
        tcp::socket server = co_await relay.async_accept(asio::use_awaitable);
        // The request may still lie unread here, so the client can meet a reset instead of a plain
        // end of stream. In both cases the application must get no bytes and see its connection
        // closed.
        server.close();
        co_return co_await readUntilClosed(app);
    };
    EXPECT_EQ(run(scenario()), "");
}

TEST_F(PortableNetTest, UnreachableRelayClosesLocalConnection)
{
    // Bound but never listening: connecting to it is refused, and holding the port keeps any other
    // program from answering there.
    tcp::socket refusing(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = startTunnels(refusing.local_endpoint().port());

    auto scenario = [&]() -> awaitable<std::string> {
        // This connect succeeds although the relay cannot be reached, because the client's
        // listener is up. The application learns of the failure only by the close that follows.
        tcp::socket app = co_await connectApp(port);
        co_return co_await readUntilClosed(app);
    };
    EXPECT_EQ(run(scenario()), "");
}

// The relay on its own: both connections closed, the end reported once, when
// the last has closed (after an orderly end that may wait for its peer's end).
TEST_F(PortableNetTest, RelayCopiesUntilEitherEnd)
{
    tcp::acceptor listener = openRelay();
    const std::uint16_t port = listener.local_endpoint().port();
    std::atomic<int> ends = 0;
    std::promise<void> ended;

    auto scenario = [&]() -> awaitable<std::pair<std::string, std::string>> {
        tcp::socket left = co_await connectApp(port);
        tcp::socket leftInner = co_await listener.async_accept(asio::use_awaitable);
        tcp::socket right = co_await connectApp(port);
        tcp::socket rightInner = co_await listener.async_accept(asio::use_awaitable);
        relay(loops, std::move(leftInner), std::move(rightInner), {}, [&] {
            if (ends++ == 0)
                ended.set_value();
        });
        co_await sendAll(left, "to the right");
        const std::string atRight = co_await readExactly(right, 12);
        right.close();
        std::string atLeft = co_await readUntilClosed(left);
        co_return std::pair{atRight, std::move(atLeft)};
    };
    const auto [atRight, atLeft] = run(scenario());
    EXPECT_EQ(atRight, "to the right");
    EXPECT_EQ(atLeft, "");
    EXPECT_EQ(ended.get_future().wait_for(timeout), std::future_status::ready) << "the end was never reported";
    EXPECT_EQ(ends, 1);
}

// The refusal is reported at the connect step with the system's own text.
TEST_F(PortableNetTest, DialReportsRefusalWithConnectStep)
{
    tcp::socket refusing(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = refusing.local_endpoint().port();

    auto scenario = [&]() -> awaitable<Dialed> {
        const ServerAddress server{"127.0.0.1", port};
        co_return co_await dialServer(server);
    };
    const Dialed dialed = run(scenario());
    EXPECT_FALSE(dialed.conn);
    // Built by the client's own formatting from the portable error code, so the expected text fits
    // whatever system the test runs on.
    const std::string refused = systemCause("connect", make_error_code(asio::error::connection_refused));
    EXPECT_EQ(dialed.error, "dial tcp 127.0.0.1:" + std::to_string(port) + ": " + refused);
}

// An address literal is used as it is; a name is looked up, and when it also
// stands for ::1, where nothing listens, the dial still ends at 127.0.0.1.
TEST_F(PortableNetTest, DialReachesLiteralAndName)
{
    tcp::acceptor peer = openRelay();
    const tcp::endpoint listening = peer.local_endpoint();

    // The host is taken by value, so it lives in the coroutine's frame and not in the caller's
    // temporary.
    auto scenario = [&](std::string host) -> awaitable<std::pair<std::string, bool>> {
        const ServerAddress server{std::move(host), listening.port()};
        Dialed dialed = co_await dialServer(server);
        // Without a connection the accept below would never complete. The dial error is returned
        // in place of the address and so shows up in the failed comparison.
        if (!dialed.conn)
            co_return std::pair{dialed.error, false};
        auto [error, accepted] = co_await peer.async_accept(noThrow);
        std::error_code ignored;
        // The peer's remote end must be the dialler's local end, which proves that both sockets
        // belong to the same connection.
        const bool same = !error && accepted.remote_endpoint(ignored) == dialed.conn->local_endpoint(ignored);
        co_return std::pair{formatEndpoint(dialed.conn->remote_endpoint(ignored)), same};
    };
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const auto [reached, acceptedThere] = run(scenario(host));
        EXPECT_EQ(reached, formatEndpoint(listening));
        EXPECT_TRUE(acceptedThere) << "the peer did not accept the dialled connection";
    }
}

TEST_F(PortableNetTest, DialOfNoAddressIsAnError)
{
    // With an empty list there is no attempt to blame, so the error names neither an address nor a
    // step.
    const Dialed dialed = run(dialEndpoints({}));
    EXPECT_FALSE(dialed.conn);
    EXPECT_EQ(dialed.error, "dial tcp: no suitable address found");
}

}  // namespace
