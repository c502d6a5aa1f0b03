// The relay in this process: with a wait of its machinery failing, the tunnel
// ends as on a failed read, both connections close and its pipes go back; a
// tunnel that starts moving bulk goes on on a loop of its own, byte for byte.

#include "pipe_pool.hpp"
#include "relay.hpp"
#include "sockets.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using fixtures::Fd;

struct FailedWait {
    const char* name;
    tcp::socket::wait_type type;
    bool blockFirst;  // the application's bytes fill the server's side first
};

void PrintTo(const FailedWait& c, std::ostream* out)
{
    *out << c.name;
}

// A connected pair on loopback: the test's end, and the relay's end.
std::pair<Fd, Fd> connectedPair()
{
    const Fd listener = fixtures::listenLoopback();
    Fd outer = fixtures::connectTo("127.0.0.1", fixtures::localPort(listener.get()));
    Fd inner = fixtures::acceptWithin(listener.get());
    return {std::move(outer), std::move(inner)};
}

// The event loop that relays start on, on a thread of its own, for a test
// fixture of the kind Base.
template <typename Base>
class RelayLoop : public Base {
protected:
    // A tunnel that failed to end is cut short. Its handlers go with the
    // io_context, on the relay's thread, whose pipe pool they refer to.
    void TearDown() override
    {
        work.reset();
        if (!finished)
            io->stop();
        runner.join();
    }

    // Runs `task` on the relay's thread and returns its result.
    template <typename Task>
    auto onRelayThread(Task task)
    {
        std::packaged_task<decltype(task())()> packaged(std::move(task));
        auto result = packaged.get_future();
        asio::post(*io, std::move(packaged));
        EXPECT_EQ(result.wait_for(fixtures::defaultTimeout), std::future_status::ready);
        return result.get();
    }

    std::optional<asio::io_context> io{std::in_place};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(*io)};
    bool finished = false;
    std::thread runner{[this] {
        io->run();
        io.reset();
    }};
};

class RelayMachinery : public RelayLoop<testing::TestWithParam<FailedWait>> {};

TEST_P(RelayMachinery, AFailedWaitEndsTheTunnelAndGivesBackItsPipes)
{
    auto [app, localEnd] = connectedPair();
    auto [server, serverEnd] = connectedPair();
    ASSERT_TRUE(app && localEnd && server && serverEnd);

    std::promise<void> ended;
    std::atomic<std::size_t> pipesAtTheFault{0};
    std::atomic<bool> failed{false};
    const WaitOutcome failOne = [&, type = GetParam().type](tcp::socket::wait_type waited, std::error_code error) {
        if (error || waited != type || failed.exchange(true))
            return error;
        pipesAtTheFault = pipePool().inUse();
        return std::make_error_code(std::errc::bad_file_descriptor);
    };
    onRelayThread([&, local = localEnd.release(), remote = serverEnd.release()] {
        relayWaitOutcome = failOne;
        relay(tcp::socket(*io, tcp::v4(), local), tcp::socket(*io, tcp::v4(), remote), {}, [&] { ended.set_value(); });
        return true;
    });

    std::size_t sent = 0;
    if (GetParam().blockFirst) {
        sent = fixtures::sendUntilBlocked(app.get());
        ASSERT_GT(sent, 0u) << "the relay never stopped taking bytes";
    }
    // Wakes the wait that fails: more bytes or urgent data from the
    // application, or the server taking bytes as it reads to the end.
    if (GetParam().type == tcp::socket::wait_read) {
        fixtures::sendAll(app.get(), "hello");
    } else if (GetParam().type == tcp::socket::wait_error) {
        // The application's send buffer is full; room for the urgent byte
        // comes from enlarging it, as the relay must stay blocked.
        const int roomier = 64 << 20;
        if (::setsockopt(app.get(), SOL_SOCKET, SO_SNDBUFFORCE, &roomier, sizeof roomier) != 0)
            GTEST_SKIP() << "needs CAP_NET_ADMIN to enlarge a send buffer past the system's maximum";
        ASSERT_EQ(::send(app.get(), "!", 1, MSG_OOB | MSG_DONTWAIT), 1);
    }
    const auto rest = fixtures::receiveUntilClosed(server.get(), 20s);
    ASSERT_TRUE(rest) << "the server's connection stayed open";
    EXPECT_LE(rest->size(), sent);

    ASSERT_EQ(ended.get_future().wait_for(fixtures::defaultTimeout), std::future_status::ready)
        << "the tunnel did not end";
    EXPECT_TRUE(failed);
    EXPECT_TRUE(fixtures::receiveUntilClosed(app.get())) << "the application's connection stayed open";
    if (GetParam().blockFirst) {
        EXPECT_GT(pipesAtTheFault.load(), 0u) << "the failing wait came with no pipe in use";
    }
    EXPECT_TRUE(fixtures::eventually([&] { return onRelayThread([] { return pipePool().open(); }) == 0; }))
        << "pipes outlived the tunnel";
    finished = true;
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayMachinery,
                         testing::Values(FailedWait{"ReadWaitWhileIdle", tcp::socket::wait_read, false},
                                         FailedWait{"WriteWaitWithBytesInAPipe", tcp::socket::wait_write, true},
                                         FailedWait{"ResetWatchWhileBlocked", tcp::socket::wait_error, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class BulkHandOver : public RelayLoop<testing::Test> {
protected:
    // Starts relaying between the relay's ends of the two pairs; the end
    // callback notes the thread it ran on.
    void startRelay(Fd localEnd, Fd serverEnd)
    {
        onRelayThread([&, local = localEnd.release(), remote = serverEnd.release()] {
            relay(tcp::socket(*io, tcp::v4(), local), tcp::socket(*io, tcp::v4(), remote), {},
                  [this] { endedOn.set_value(std::this_thread::get_id()); });
            return true;
        });
    }

    // The end callback ran, on the thread the tunnel started on.
    void expectEndedAtHome()
    {
        auto ended = endedOn.get_future();
        ASSERT_EQ(ended.wait_for(fixtures::defaultTimeout), std::future_status::ready) << "the tunnel did not end";
        EXPECT_EQ(ended.get(), runner.get_id()) << "the end callback ran on the bulk loop";
        finished = true;
    }

    std::promise<std::thread::id> endedOn;
};

// Round trips, then bulk both ways at once, then round trips again: the
// tunnel moves once, when bulk starts, and no byte is lost or reordered.
TEST_F(BulkHandOver, ATunnelThatStartsMovingBulkGoesOnOnABulkLoopByteForByte)
{
    const BulkLoops bulkLoops(1);
    // Named, not bound: the lambdas below refer to them.
    Fd app, localEnd, server, serverEnd;
    std::tie(app, localEnd) = connectedPair();
    std::tie(server, serverEnd) = connectedPair();
    ASSERT_TRUE(app && localEnd && server && serverEnd);
    startRelay(std::move(localEnd), std::move(serverEnd));

    const auto roundTrip = [&](const std::string& request, const std::string& reply) {
        fixtures::sendAll(app.get(), request);
        EXPECT_EQ(fixtures::receiveExactly(server.get(), request.size()), request);
        fixtures::sendAll(server.get(), reply);
        EXPECT_EQ(fixtures::receiveExactly(app.get(), reply.size()), reply);
    };
    roundTrip("hello", "hi");
    EXPECT_EQ(bulkLoops.handedOver(), 0u) << "a tunnel moved before it carried bulk";

    const std::string up = fixtures::randomBytes(8 << 20, 1);
    const std::string down = fixtures::randomBytes(8 << 20, 2);
    auto downloaded = std::async(std::launch::async,
                                 [&] { return fixtures::sendWhileReceiving(server.get(), app.get(), down, 20s); });
    const std::string uploaded = fixtures::sendWhileReceiving(app.get(), server.get(), up, 20s);
    EXPECT_EQ(fixtures::checksum(uploaded), fixtures::checksum(up));
    EXPECT_EQ(fixtures::checksum(downloaded.get()), fixtures::checksum(down));
    EXPECT_EQ(bulkLoops.handedOver(), 1u);

    roundTrip("ping", "pong");
    app.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(server.get()), std::optional<std::string>(""));
    expectEndedAtHome();
}

// The bytes that a direction blocked writing holds when the other direction
// starts moving bulk go over with the tunnel, ahead of the bytes after them.
TEST_F(BulkHandOver, BytesADirectionHoldsWhenTheTunnelMovesArriveInOrder)
{
    const BulkLoops bulkLoops(1);
    auto [app, localEnd] = connectedPair();
    auto [server, serverEnd] = connectedPair();
    ASSERT_TRUE(app && localEnd && server && serverEnd);
    // A small send buffer towards the server, so the relay soon holds bytes
    // it cannot write. (A tiny receive buffer at the server held up TCP's
    // traffic the other way for seconds.)
    const int small = 4096;
    ASSERT_EQ(::setsockopt(serverEnd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const int relayLocal = localEnd.get();
    startRelay(std::move(localEnd), std::move(serverEnd));

    // Pieces far below a bulk chunk, each sent once the relay has read the
    // last, until one stays unread: the relay is blocked with bytes in hand.
    const auto unsent = [&] {
        int bytes = 0;
        return ::ioctl(relayLocal, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    std::string sent;
    for (unsigned piece = 0; sent.size() < (64u << 20); ++piece) {
        if (!fixtures::eventually([&] { return unsent() == 0; }, 200ms))
            break;
        const std::string bytes = fixtures::randomBytes(1000, piece);
        fixtures::sendAll(app.get(), bytes);
        sent += bytes;
    }
    ASSERT_GT(unsent(), 0) << "the relay never stopped taking bytes";
    EXPECT_EQ(bulkLoops.handedOver(), 0u);

    const std::string down = fixtures::randomBytes(1 << 20, 99);
    EXPECT_EQ(fixtures::checksum(fixtures::sendWhileReceiving(server.get(), app.get(), down, 20s)),
              fixtures::checksum(down));
    EXPECT_EQ(bulkLoops.handedOver(), 1u);

    app.reset();
    const auto uploaded = fixtures::receiveUntilClosed(server.get(), 20s);
    ASSERT_TRUE(uploaded) << "the server's connection stayed open";
    EXPECT_EQ(uploaded->size(), sent.size());
    EXPECT_EQ(fixtures::checksum(*uploaded), fixtures::checksum(sent));
    expectEndedAtHome();
}

}  // namespace
