// What only Linux has: the pipe pool, descriptors counted in /proc and
// standard output captured. The tunnel's bytes and endings, which every
// system shares, are in portable_net_test.cpp.

#include "captured_stdout.hpp"
#include "io_thread.hpp"
#include "listener.hpp"
#include "loop_set.hpp"
#include "relay_loops.hpp"
#include "sockets.hpp"
#include "tunnel.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string cabangID = "ABC0000000000000";
const std::string request = "CONN" + cabangID;

using fixtures::CapturedStdout;

// The accept loop and its tunnels run on an io thread; the test drives the
// local application and a fake relay with blocking sockets.
class TunnelTest : public fixtures::IoThreadTest {
protected:
    // Starts the accept loop on an ephemeral port; its tunnels dial `server`.
    void startTunnels(ServerAddress server, const std::string& id = cabangID)
    {
        Listener listener = openListener(io.get_executor(), 0);
        ASSERT_TRUE(listener.acceptor) << listener.error;
        listenerPort = listener.acceptor->local_endpoint().port();
        asio::co_spawn(io, acceptLoop(std::move(*listener.acceptor), id, loops, std::move(server)),
                       asio::bind_cancellation_slot(stopAccepting.slot(), asio::detached));
    }

    void startTunnelsToRelay(const std::string& id = cabangID)
    {
        startTunnels(ServerAddress{"127.0.0.1", fixtures::localPort(relay.get())}, id);
    }

    fixtures::Fd connectApp()
    {
        fixtures::Fd app = fixtures::connectTo("127.0.0.1", listenerPort);
        EXPECT_TRUE(app) << "cannot connect to the tunnel listener";
        return app;
    }

    fixtures::Fd acceptAtRelay()
    {
        fixtures::Fd server = fixtures::acceptWithin(relay.get());
        EXPECT_TRUE(server) << "no tunnel reached the relay";
        return server;
    }

    struct Tunnel {
        fixtures::Fd app;
        fixtures::Fd server;
    };

    // A local connection whose tunnel the relay has taken, request read.
    Tunnel openTunnel()
    {
        Tunnel tunnel{connectApp(), acceptAtRelay()};
        EXPECT_EQ(fixtures::receiveExactly(tunnel.server.get(), request.size()), request);
        return tunnel;
    }

    struct PipeStats {
        std::size_t open = 0;
        std::size_t inUse = 0;
    };

    // The pool belongs to the io thread, so it is read and set there.
    PipeStats pipeStats()
    {
        return onIoThread([this] { return PipeStats{pipes().open(), pipes().inUse()}; });
    }

    void setPipeLimit(std::size_t limit)
    {
        onIoThread([this, limit] {
            pipes().setLimit(limit);
            return 0;
        });
    }

    // Chunks of any size move through a pipe while one is free, so where the
    // bytes wait does not depend on how the kernel cut them.
    void sendEveryMoveThroughPipes()
    {
        onIoThread([this] {
            loops.loops()->home().bulkChunk = 0;
            return 0;
        });
    }

    template <typename F>
    auto onIoThread(F f) -> decltype(f())
    {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(io, [task] { (*task)(); });
        if (result.wait_for(fixtures::defaultTimeout) != std::future_status::ready)
            throw std::runtime_error("the io thread did not answer");
        return result.get();
    }

    // The home loop's pool, used on the io thread only.
    PipePool& pipes() { return loops.loops()->home().pipes; }

    fixtures::Fd relay = fixtures::listenLoopback(0);
    std::uint16_t listenerPort = 0;
    // Tunnels stay on the io thread, with its pipes.
    RelayLoops loops{io.get_executor(), 0};
};

struct IdCase {
    const char* name;
    std::string id;
};

void PrintTo(const IdCase& c, std::ostream* out)
{
    *out << c.name;
}

class RequestLineTest : public TunnelTest, public ::testing::WithParamInterface<IdCase> {};

// The line names the identifier as sent, whatever its bytes, even a line feed.
TEST_P(RequestLineTest, NamesTheIdentifierAsSent)
{
    const std::string& id = GetParam().id;
    ASSERT_EQ(id.size(), 16u);
    CapturedStdout output;
    startTunnelsToRelay(id);

    fixtures::Fd app = connectApp();
    fixtures::Fd server = acceptAtRelay();

    EXPECT_EQ(fixtures::receiveExactly(server.get(), 20), "CONN" + id);
    // The line may be queued for the writer thread, so it is awaited.
    const std::string line = "Requested connection to Cabang with ID: " + id + "\n";
    EXPECT_TRUE(fixtures::eventually([&] { return output.text() == line; })) << output.text();
}

INSTANTIATE_TEST_SUITE_P(Tunnel, RequestLineTest,
                         ::testing::Values(IdCase{"Padded", cabangID},
                                           IdCase{"AnyBytes", "\0\xff\r\n CONN\xe2\x82\xac\x01\x02\x03\x04"s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, UnreachableServerWritesOneLinePerConnection)
{
    fixtures::Fd refusing = fixtures::refusingPort();
    const std::uint16_t port = fixtures::localPort(refusing.get());
    CapturedStdout output;
    startTunnels(ServerAddress{"127.0.0.1", port});

    constexpr int connections = 3;
    std::vector<fixtures::Fd> apps;
    for (int i = 0; i < connections; ++i)
        apps.push_back(connectApp());

    const std::string line =
        "Error connecting to server: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused";
    EXPECT_EQ(output.waitForLines(connections), std::vector<std::string>(connections, line));
}

TEST_F(TunnelTest, NoDescriptorsLeftAfterManyTunnels)
{
    startTunnelsToRelay();
    // The first tunnel starts what stays for the process's life, such as the
    // dialler's lookup thread. Ended by the server, its local end closes last,
    // so the application's end of stream means both of its sockets are gone.
    {
        Tunnel warmUp = openTunnel();
        warmUp.server.reset();
        EXPECT_EQ(fixtures::receiveUntilClosed(warmUp.app.get()), "");
    }
    const int before = fixtures::countOpenFds();

    for (int i = 0; i < 200; ++i) {
        Tunnel tunnel = openTunnel();
        fixtures::sendAll(tunnel.app.get(), "x");
        ASSERT_EQ(fixtures::receiveExactly(tunnel.server.get(), 1), "x") << "tunnel " << i;
        // Either side ends, by turns.
        fixtures::Fd& ender = i % 2 == 0 ? tunnel.app : tunnel.server;
        fixtures::Fd& other = i % 2 == 0 ? tunnel.server : tunnel.app;
        ender.reset();
        ASSERT_EQ(fixtures::receiveUntilClosed(other.get()), "") << "tunnel " << i;
    }

    EXPECT_TRUE(fixtures::eventually([&] { return fixtures::countOpenFds() == before; }))
        << fixtures::countOpenFds() << " descriptors open, " << before << " before the tunnels";
}

// A receive buffer this small makes the client's writes towards that socket
// partial, so what the destination cannot take yet has to wait somewhere.
void shrinkReceiveBuffer(int fd)
{
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

struct PathCase {
    const char* name;
    std::size_t pipeLimit;
};

void PrintTo(const PathCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayPathTest : public TunnelTest, public ::testing::WithParamInterface<PathCase> {};

// The relay reads in small pieces from a small window, so most writes of the
// client are partial; every byte still arrives, in order.
TEST_P(RelayPathTest, SlowReaderGetsEveryByte)
{
    setPipeLimit(GetParam().pipeLimit);
    shrinkReceiveBuffer(relay.get());
    startTunnelsToRelay();
    Tunnel tunnel = openTunnel();
    const std::string upload = fixtures::randomBytes(4 << 20, 3);
    fixtures::limitSendWait(tunnel.app.get(), 30s);

    auto uploading = std::async(std::launch::async, [&] { fixtures::sendAll(tunnel.app.get(), upload); });
    std::string atServer;
    while (atServer.size() < upload.size()) {
        const std::string piece = fixtures::receiveExactly(tunnel.server.get(), 1000);
        if (piece.empty())
            break;
        atServer += piece;
    }

    EXPECT_NO_THROW(uploading.get());
    EXPECT_TRUE(atServer == upload) << "the upload arrived changed (" << atServer.size() << " bytes)";
    const PipeStats stats = pipeStats();
    EXPECT_EQ(stats.inUse, 0u) << "an idle tunnel still holds a pipe";
    if (GetParam().pipeLimit == 0) {
        EXPECT_EQ(stats.open, 0u);
    } else {
        EXPECT_GT(stats.open, 0u) << "the bulk flow never moved through a pipe";
    }
}

// With one pipe for three bulk tunnels, the others copy through the shared
// buffer meanwhile.
TEST_P(RelayPathTest, PoolRunningDryStillCarriesEveryByte)
{
    setPipeLimit(GetParam().pipeLimit);
    startTunnelsToRelay();
    constexpr int count = 3;
    std::vector<Tunnel> tunnels;
    std::vector<std::string> uploads;
    for (int i = 0; i < count; ++i) {
        tunnels.push_back(openTunnel());
        uploads.push_back(fixtures::randomBytes(4 << 20, 10 + i));
        fixtures::limitSendWait(tunnels.back().app.get(), 30s);
    }

    std::vector<std::future<void>> sending;
    std::vector<std::future<std::string>> received;
    for (int i = 0; i < count; ++i) {
        sending.push_back(
            std::async(std::launch::async, [&, i] { fixtures::sendAll(tunnels[i].app.get(), uploads[i]); }));
        received.push_back(std::async(std::launch::async, [&, i] {
            return fixtures::receiveExactly(tunnels[i].server.get(), uploads[i].size(), 30s);
        }));
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(received[i].get() == uploads[i]) << "tunnel " << i << " changed its bytes";
        EXPECT_NO_THROW(sending[i].get());
    }
    EXPECT_LE(pipeStats().open, GetParam().pipeLimit);
}

INSTANTIATE_TEST_SUITE_P(Tunnel, RelayPathTest,
                         ::testing::Values(PathCase{"SharedBufferOnly", 0}, PathCase{"OnePipe", 1},
                                           PathCase{"DefaultPool", defaultPipePoolLimit}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Side { Application, Server };

class MidMoveTest : public TunnelTest, public ::testing::WithParamInterface<Side> {};

// One side stops reading until a chunk is stuck in a pipe, then the other side
// ends the tunnel. The pipe with bytes in it is closed, never handed to the
// next tunnel, which sees only its own bytes.
TEST_P(MidMoveTest, PipeWithBytesInFlightIsNeverReused)
{
    const Side stuck = GetParam();
    setPipeLimit(1);
    sendEveryMoveThroughPipes();
    shrinkReceiveBuffer(relay.get());
    startTunnelsToRelay();
    // While a tunnel runs, the pool keeps its idle pipes: a pipe handed back
    // would still be open below.
    Tunnel keeper = openTunnel();
    {
        Tunnel tunnel = openTunnel();
        fixtures::Fd& reader = stuck == Side::Server ? tunnel.server : tunnel.app;
        fixtures::Fd& writer = stuck == Side::Server ? tunnel.app : tunnel.server;
        if (stuck == Side::Application)
            shrinkReceiveBuffer(reader.get());
        const std::string chunk = fixtures::randomBytes(64 << 10, 4);
        // Writes until nothing more fits anywhere along the way.
        EXPECT_TRUE(fixtures::eventually([&] {
            while (::send(writer.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            }
            return pipeStats().inUse == 1;
        })) << "no chunk got stuck in a pipe";

        reader.reset();  // unread bytes: the peer gets a reset
        EXPECT_TRUE(fixtures::receiveUntilClosed(writer.get()).has_value());
    }
    EXPECT_TRUE(fixtures::eventually([&] { return pipeStats().open == 0; }))
        << "the pipe with bytes in it went back to the pool";

    Tunnel next = openTunnel();
    fixtures::sendAll(next.app.get(), "fresh");
    fixtures::sendAll(next.server.get(), "answer");
    EXPECT_EQ(fixtures::receiveExactly(next.server.get(), 5), "fresh");
    EXPECT_EQ(fixtures::receiveExactly(next.app.get(), 6), "answer");
}

INSTANTIATE_TEST_SUITE_P(Tunnel, MidMoveTest, ::testing::Values(Side::Server, Side::Application), [](const auto& info) {
    return std::string(info.param == Side::Server ? "ServerStopsReading" : "ApplicationStopsReading");
});

}  // namespace
