// The relay in this process: with a wait of its machinery failing, the tunnel
// ends as on a failed read, both connections close and its pipes go back;
// urgent data never ends a stream early; a tunnel that starts moving bulk goes
// on on a loop of its own, byte for byte, and comes home once its traffic
// turns interactive; its end callback belongs to the loop that gave it; an
// orderly end delivers what was written before it, though bytes are left
// unread, and a peer that never reads is let go within the bound.

#include "connection_slot.hpp"
#include "linger.hpp"
#include "loop_set.hpp"
#include "relay.hpp"
#include "relay_loops.hpp"
#include "sockets.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <vector>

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

// The home loop that relays start on, on a thread of its own, with the loops
// of the test's choosing, for a test fixture of the kind Base.
template <typename Base>
class OnRelayThread : public Base {
protected:
    // A tunnel that failed to end is cut short; the loops go once the home
    // loop has stopped, and before its io_context.
    void TearDown() override
    {
        work.reset();
        if (!finished)
            io.stop();
        runner.join();
        loops.reset();
    }

    void useLoops(unsigned bulkLoops) { loops.emplace(io.get_executor(), bulkLoops); }
    void useLoops(LoopCounts counts) { loops.emplace(io.get_executor(), counts); }

    ::RelayLoop& home() { return loops->loops()->home(); }

    // Runs `task` on the thread of the loop (the home loop unless named) and
    // returns its result.
    template <typename Task>
    auto onRelayThread(Task task, const asio::any_io_executor& loop = {})
    {
        std::packaged_task<decltype(task())()> packaged(std::move(task));
        auto result = packaged.get_future();
        asio::post(loop ? loop : home().executor, std::move(packaged));
        EXPECT_EQ(result.wait_for(fixtures::defaultTimeout), std::future_status::ready);
        return result.get();
    }

    // Starts relaying between the relay's ends of the two pairs, on the
    // serving loop named, else at home.
    void startRelay(Fd localEnd, Fd serverEnd, std::function<void()> onEnd = {}, ConnectionSlot slot = {},
                    asio::any_io_executor loop = {})
    {
        if (!loop)
            loop = home().executor;
        onRelayThread(
            [&, local = localEnd.release(), remote = serverEnd.release()] {
                relay(*loops, tcp::socket(loop, tcp::v4(), local), tcp::socket(loop, tcp::v4(), remote),
                      std::move(slot), std::move(onEnd));
                return true;
            },
            loop);
    }

    asio::io_context io;
    // Opens the loop's own descriptors now, so that counts of descriptors
    // taken before a tunnel hold them.
    const asio::steady_timer opensTheLoopsDescriptors{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    bool finished = false;
    std::thread runner{[this] { io.run(); }};
    std::optional<RelayLoops> loops;
};

class RelayMachinery : public OnRelayThread<testing::TestWithParam<FailedWait>> {};

TEST_P(RelayMachinery, AFailedWaitEndsTheTunnelAndGivesBackItsPipes)
{
    auto [app, localEnd] = connectedPair();
    auto [server, serverEnd] = connectedPair();
    ASSERT_TRUE(app && localEnd && server && serverEnd);

    useLoops(0);
    // Shared with the end callback, which a tunnel that never ended runs as
    // the loops go, after this test.
    const auto ended = std::make_shared<std::promise<void>>();
    std::atomic<std::size_t> pipesAtTheFault{0};
    std::atomic<bool> failed{false};
    PipePool& pipes = home().pipes;
    // A write wait fails only while bytes sit in a pipe: on a busy core the
    // relay may be between two moves, its pipe given back, and waits again.
    // The urgent byte wakes the reset watch once (it is read then), so that
    // wait fails whenever it comes, in a pipe or not.
    const bool inAPipe = GetParam().type == tcp::socket::wait_write;
    const WaitOutcome failOne = [&, type = GetParam().type](tcp::socket::wait_type waited, std::error_code error) {
        if (error || waited != type || (inAPipe && pipes.inUse() == 0) || failed.exchange(true))
            return error;
        pipesAtTheFault = pipes.inUse();
        return std::make_error_code(std::errc::bad_file_descriptor);
    };
    onRelayThread([&] {
        home().waitOutcome = failOne;
        return true;
    });
    const int relayLocal = localEnd.get();
    startRelay(std::move(localEnd), std::move(serverEnd), [ended] { ended->set_value(); });

    std::size_t sent = 0;
    std::size_t taken = 0;
    if (GetParam().blockFirst) {
        sent = fixtures::sendUntilBlocked(app.get());
        ASSERT_GT(sent, 0u) << "the relay never stopped taking bytes";
        // A relay that blocked on the tail of a plain read holds no pipe:
        // the server takes a little, until the relay blocks in a move.
        for (int tries = 0; inAPipe && tries < 20 && onRelayThread([&] { return pipes.inUse(); }) == 0; ++tries) {
            taken += fixtures::receiveExactly(server.get(), 1 << 16).size();
            sent += fixtures::sendUntilBlocked(app.get());
        }
    }
    // Wakes the wait that fails: more bytes or urgent data from the
    // application, or the server taking bytes as it reads to the end.
    if (GetParam().type == tcp::socket::wait_read) {
        fixtures::sendAll(app.get(), "hello");
    } else if (GetParam().type == tcp::socket::wait_error) {
        // The application's send buffer and the relay's receive buffer are
        // full; room for the urgent byte comes from enlarging both, as the
        // relay must stay blocked.
        if (!fixtures::enlargeSendBuffer(app.get()) || !fixtures::enlargeReceiveBuffer(relayLocal))
            GTEST_SKIP() << "needs CAP_NET_ADMIN to enlarge a socket buffer past the system's maximum";
        ASSERT_EQ(::send(app.get(), "!", 1, MSG_OOB | MSG_DONTWAIT), 1);
        // Only then may the server read: a relay moving bytes again reads
        // past the urgent byte, and the watch may never see it.
        ASSERT_TRUE(fixtures::eventually([&] { return failed.load(); }, 10s)) << "the reset watch never woke";
    }
    const auto rest = fixtures::receiveUntilClosed(server.get(), 20s);
    ASSERT_TRUE(rest) << "the server's connection stayed open";
    EXPECT_LE(taken + rest->size(), sent);

    ASSERT_EQ(ended->get_future().wait_for(fixtures::defaultTimeout), std::future_status::ready)
        << "the tunnel did not end";
    EXPECT_TRUE(failed);
    EXPECT_TRUE(fixtures::receiveUntilClosed(app.get())) << "the application's connection stayed open";
    if (inAPipe) {
        EXPECT_GT(pipesAtTheFault.load(), 0u) << "the failing wait came with no pipe in use";
    }
    EXPECT_TRUE(fixtures::eventually([&] { return onRelayThread([&] { return pipes.open(); }) == 0; }))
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

// Urgent data in the middle of a stream whose end is already in: every
// ordinary byte arrives, then the end, whether the relay moves the bytes
// through a pipe or reads them.
struct UrgentCase {
    const char* name;
    bool towardsServer;
    std::size_t before;  // bytes before the urgent one: from 8 KiB on, the next move is a splice
};

void PrintTo(const UrgentCase& c, std::ostream* out)
{
    *out << c.name;
}

class UrgentData : public OnRelayThread<testing::TestWithParam<UrgentCase>> {};

TEST_P(UrgentData, BytesAfterAnUrgentByteArriveWhenTheEndIsAlreadyIn)
{
    useLoops(0);
    auto [app, localEnd] = connectedPair();
    auto [server, serverEnd] = connectedPair();
    ASSERT_TRUE(app && localEnd && server && serverEnd);
    Fd& sender = GetParam().towardsServer ? app : server;
    Fd& receiver = GetParam().towardsServer ? server : app;

    const std::string before = fixtures::randomBytes(GetParam().before, 1);
    const std::string after = fixtures::randomBytes(16 << 10, 2);
    fixtures::sendAll(sender.get(), before);
    ASSERT_EQ(::send(sender.get(), "!", 1, MSG_OOB), 1);
    fixtures::sendAll(sender.get(), after);
    sender.reset();
    // All of it, and the end, wait at the relay's end before it reads.
    startRelay(std::move(localEnd), std::move(serverEnd));

    const auto received = fixtures::receiveUntilClosed(receiver.get(), 20s);
    ASSERT_TRUE(received) << "the tunnel stayed open";
    EXPECT_EQ(received->size(), before.size() + after.size());
    EXPECT_EQ(fixtures::checksum(*received), fixtures::checksum(before + after));
    finished = true;
}

INSTANTIATE_TEST_SUITE_P(Relay, UrgentData,
                         testing::Values(UrgentCase{"ThroughAPipeToTheServer", true, 16 << 10},
                                         UrgentCase{"ThroughAPipeToTheApplication", false, 16 << 10},
                                         UrgentCase{"ReadToTheServer", true, 4 << 10},
                                         UrgentCase{"ReadToTheApplication", false, 4 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Notes each thread that lets go of a copy of it, but not of a shell left
// behind by a move.
class Witness {
public:
    struct Log {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    };

    explicit Witness(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    Witness(const Witness&) = default;
    Witness(Witness&& other) noexcept = default;
    Witness& operator=(const Witness&) = delete;
    ~Witness()
    {
        if (!log_)
            return;
        const std::lock_guard lock(log_->mutex);
        log_->threads.push_back(std::this_thread::get_id());
    }

private:
    std::shared_ptr<Log> log_;
};

class BulkHandOver : public OnRelayThread<testing::Test> {
protected:
    void SetUp() override { useLoops(1); }

    struct Tunnel {
        Fd app;
        Fd server;
        int relayLocal = -1;  // the relay's end of the application's connection
    };

    // A tunnel whose end callback notes the thread it ran on and, through
    // what it holds, the thread that let it go.
    Tunnel startTunnel(ConnectionSlot slot = {}, const asio::any_io_executor& loop = {})
    {
        auto [app, localEnd] = connectedPair();
        auto [server, serverEnd] = connectedPair();
        EXPECT_TRUE(app && localEnd && server && serverEnd);
        const int relayLocal = localEnd.get();
        startRelay(
            std::move(localEnd), std::move(serverEnd),
            [this, witness = Witness(letGo)] { endedOn.set_value(std::this_thread::get_id()); }, std::move(slot), loop);
        return {std::move(app), std::move(server), relayLocal};
    }

    void roundTrips(Tunnel& tunnel, int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string request = "ping " + std::to_string(i);
            fixtures::sendAll(tunnel.app.get(), request);
            ASSERT_EQ(fixtures::receiveExactly(tunnel.server.get(), request.size()), request);
            fixtures::sendAll(tunnel.server.get(), "pong");
            ASSERT_EQ(fixtures::receiveExactly(tunnel.app.get(), 4), "pong");
        }
    }

    // Bulk both ways at once, every byte checked.
    void bulk(Tunnel& tunnel, std::size_t size, unsigned seed)
    {
        const std::string up = fixtures::randomBytes(size, seed);
        const std::string down = fixtures::randomBytes(size, seed + 1);
        auto downloaded = std::async(std::launch::async, [&] {
            return fixtures::sendWhileReceiving(tunnel.server.get(), tunnel.app.get(), down, 20s);
        });
        const std::string uploaded = fixtures::sendWhileReceiving(tunnel.app.get(), tunnel.server.get(), up, 20s);
        EXPECT_EQ(fixtures::checksum(uploaded), fixtures::checksum(up));
        EXPECT_EQ(fixtures::checksum(downloaded.get()), fixtures::checksum(down));
    }

    // The end callback ran, and was let go, on the thread the tunnel
    // started on: the home loop's, unless named.
    void expectEndedAtHome(std::optional<std::thread::id> home = {})
    {
        const std::thread::id expected = home.value_or(runner.get_id());
        auto ended = endedOn.get_future();
        ASSERT_EQ(ended.wait_for(fixtures::defaultTimeout), std::future_status::ready) << "the tunnel did not end";
        EXPECT_EQ(ended.get(), expected) << "the end callback ran on another loop";
        const auto letGoOn = [this] {
            const std::lock_guard lock(letGo->mutex);
            return letGo->threads;
        };
        ASSERT_TRUE(fixtures::eventually([&] { return !letGoOn().empty(); })) << "the end callback was never let go";
        for (const std::thread::id thread : letGoOn())
            EXPECT_EQ(thread, expected) << "the end callback was let go on another loop";
        finished = true;
    }

    std::promise<std::thread::id> endedOn;
    std::shared_ptr<Witness::Log> letGo = std::make_shared<Witness::Log>();
};

// Round trips, then bulk both ways at once, then round trips again: the
// tunnel moves when bulk starts, and no byte is lost or reordered.
TEST_F(BulkHandOver, ATunnelThatStartsMovingBulkGoesOnOnABulkLoopByteForByte)
{
    Tunnel tunnel = startTunnel();
    roundTrips(tunnel, 1);
    EXPECT_EQ(loops->movedToBulk(), 0u) << "a tunnel moved before it carried bulk";

    bulk(tunnel, 8 << 20, 1);
    EXPECT_EQ(loops->movedToBulk(), 1u);

    roundTrips(tunnel, 1);
    tunnel.app.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnel.server.get()), std::optional<std::string>(""));
    expectEndedAtHome();
}

// A tunnel that once moved bulk and turns interactive comes home, where round
// trips wait behind no bulk move; it leaves again with the next bulk, and
// comes home again after a longer run of round trips.
TEST_F(BulkHandOver, ATunnelWhoseTrafficTurnsInteractiveComesHome)
{
    Tunnel tunnel = startTunnel();
    bulk(tunnel, 4 << 20, 1);
    ASSERT_EQ(loops->movedToBulk(), 1u);
    EXPECT_EQ(loops->movedHome(), 0u);

    roundTrips(tunnel, 40);
    EXPECT_EQ(loops->movedHome(), 1u) << "40 round trips did not bring the tunnel home";

    bulk(tunnel, 4 << 20, 3);
    EXPECT_EQ(loops->movedToBulk(), 2u);
    roundTrips(tunnel, 8);
    EXPECT_EQ(loops->movedHome(), 1u) << "the second run home was no longer than the first";
    roundTrips(tunnel, 40);
    EXPECT_EQ(loops->movedHome(), 2u);

    tunnel.server.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnel.app.get()), std::optional<std::string>(""));
    expectEndedAtHome();
}

// The bytes that a direction blocked writing holds when the other direction
// starts moving bulk go over with the tunnel, ahead of the bytes after them.
TEST_F(BulkHandOver, BytesADirectionHoldsWhenTheTunnelMovesArriveInOrder)
{
    auto [app, localEnd] = connectedPair();
    auto [server, serverEnd] = connectedPair();
    ASSERT_TRUE(app && localEnd && server && serverEnd);
    // A small send buffer towards the server, so the relay soon holds bytes
    // it cannot write. (A tiny receive buffer at the server held up TCP's
    // traffic the other way for seconds.)
    const int small = 4096;
    ASSERT_EQ(::setsockopt(serverEnd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const int relayLocal = localEnd.get();
    startRelay(std::move(localEnd), std::move(serverEnd),
               [this, witness = Witness(letGo)] { endedOn.set_value(std::this_thread::get_id()); });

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
    EXPECT_EQ(loops->movedToBulk(), 0u);

    const std::string down = fixtures::randomBytes(1 << 20, 99);
    EXPECT_EQ(fixtures::checksum(fixtures::sendWhileReceiving(server.get(), app.get(), down, 20s)),
              fixtures::checksum(down));
    EXPECT_EQ(loops->movedToBulk(), 1u);

    app.reset();
    const auto uploaded = fixtures::receiveUntilClosed(server.get(), 20s);
    ASSERT_TRUE(uploaded) << "the server's connection stayed open";
    EXPECT_EQ(uploaded->size(), sent.size());
    EXPECT_EQ(fixtures::checksum(*uploaded), fixtures::checksum(sent));
    expectEndedAtHome();
}

// With several serving loops, new tunnels go to each in turn; a tunnel set up
// on one that is not the first moves to a bulk loop with its bulk, comes back
// to the loop it started on, not the first, and ends there.
class ServingLoops : public BulkHandOver {
protected:
    void SetUp() override { useLoops(LoopCounts{3, 1}); }

    std::thread::id threadOf(const asio::any_io_executor& loop)
    {
        return onRelayThread([] { return std::this_thread::get_id(); }, loop);
    }
};

// A new tunnel stays on the first loop while that serves at most one, and
// otherwise goes to the serving loop that serves the fewest, the first loop
// among equals; a tunnel whose slot is given back leaves room on its loop.
TEST_F(ServingLoops, ANewTunnelGoesToTheLoopServingFewest)
{
    std::vector<ConnectionSlot> slots;
    std::vector<std::thread::id> threads;
    const auto admit = [&] {
        ServingPlace serving = loops->nextServingLoop();
        threads.push_back(threadOf(serving.loop));
        slots.emplace_back().holdPlace(std::move(serving.place));
    };
    for (int i = 0; i < 7; ++i)
        admit();
    EXPECT_EQ(threads[0], runner.get_id()) << "the idle first loop did not take the first tunnel";
    EXPECT_EQ(threads[1], runner.get_id()) << "a tunnel beside one other left the first loop";
    EXPECT_NE(threads[2], threads[0]);
    EXPECT_NE(threads[3], threads[0]);
    EXPECT_NE(threads[3], threads[2]);
    EXPECT_EQ(threads[4], threads[2]) << "the loops serving one each were not taken in order";
    EXPECT_EQ(threads[5], threads[3]);
    EXPECT_EQ(threads[6], runner.get_id()) << "the first loop did not win the tie";

    slots[2].release();
    admit();
    EXPECT_EQ(threads[7], threads[2]) << "the loop whose tunnel ended did not take the next";

    // Tunnels that come one at a time, or while the last is still ending,
    // are served where they were accepted; one that waited behind others
    // goes to a loop that serves fewer.
    slots.clear();
    const ServingPlace ending = loops->nextServingLoop();
    for (int i = 0; i < 3; ++i) {
        const ServingPlace serving = loops->nextServingLoop();
        EXPECT_EQ(threadOf(serving.loop), runner.get_id());
    }
    EXPECT_NE(threadOf(loops->nextServingLoop(false).loop), runner.get_id())
        << "a tunnel that did not come alone stayed beside another on the accepting loop";
    finished = true;
}

TEST_F(ServingLoops, ATunnelComesBackToTheServingLoopItStartedOnAndEndsThere)
{
    // The first loop holds two tunnels, so the next goes to another.
    const ServingPlace first = loops->nextServingLoop();
    const ServingPlace second = loops->nextServingLoop();
    ServingPlace serving = loops->nextServingLoop();
    const asio::any_io_executor loop = serving.loop;
    const std::thread::id thread = threadOf(loop);
    ASSERT_NE(thread, runner.get_id());

    // The tunnel's slot holds its place on the loop, wherever it runs.
    ConnectionSlot slot;
    slot.holdPlace(std::move(serving.place));
    Tunnel tunnel = startTunnel(std::move(slot), loop);
    roundTrips(tunnel, 1);
    bulk(tunnel, 4 << 20, 5);
    ASSERT_EQ(loops->movedToBulk(), 1u);
    roundTrips(tunnel, 40);
    EXPECT_EQ(loops->movedHome(), 1u) << "40 round trips did not bring the tunnel home";
    // Home judged by where the next bulk leaves from: only a serving loop
    // sends a tunnel to a bulk loop.
    bulk(tunnel, 4 << 20, 7);
    EXPECT_EQ(loops->movedToBulk(), 2u) << "the tunnel came back to a loop that does not serve";
    EXPECT_NE(loops->nextServingLoop().loop, loop) << "a loop serving a tunnel on a bulk loop counted as idle";

    // It ends on the bulk loop, and gives its place back there.
    tunnel.app.reset();
    EXPECT_EQ(fixtures::receiveUntilClosed(tunnel.server.get()), std::optional<std::string>(""));
    expectEndedAtHome(thread);
    EXPECT_EQ(loops->nextServingLoop().loop, loop) << "the tunnel's end left its place taken";
}

struct CountsCase {
    const char* name;
    std::size_t cores;
    std::uint64_t openFileLimit;
    LoopCounts expected;
};

class LoopCountsFor : public testing::TestWithParam<CountsCase> {};

// Every loop beside the first holds three descriptors, so a tight limit keeps
// them for tunnels.
TEST_P(LoopCountsFor, ALoopPerCoreAsFarAsTheLimitHasRoom)
{
    const LoopCounts counts = loopCountsFor(GetParam().cores, GetParam().openFileLimit);
    EXPECT_EQ(counts.serving, GetParam().expected.serving);
    EXPECT_EQ(counts.bulk, GetParam().expected.bulk);
}

INSTANTIATE_TEST_SUITE_P(Relay, LoopCountsFor,
                         testing::Values(CountsCase{"OneCore", 1, 20000, {1, 1}},
                                         CountsCase{"TwoCores", 2, 20000, {2, 1}},
                                         CountsCase{"FifteenCores", 15, 20000, {15, 14}},
                                         CountsCase{"NoLimit", 15, 0, {15, 14}},
                                         CountsCase{"SixtyFourCoresKeepSixteenBulkLoops", 64, 20000, {64, 16}},
                                         CountsCase{"BelowSixtyFourOnlyTheFirst", 15, 63, {1, 0}},
                                         CountsCase{"SixtyFourOneBulkLoop", 15, 64, {1, 1}},
                                         CountsCase{"OneHundredTwentyEightOneMoreServing", 15, 128, {2, 1}},
                                         CountsCase{"TightLimitHalfAndHalf", 15, 1024, {9, 8}},
                                         CountsCase{"NoCoresCountedAsOne", 0, 20000, {1, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeapsCase {
    std::size_t cores;
    unsigned heaps;
};

class HeapsFor : public testing::TestWithParam<HeapsCase> {};

// Up to seven cores share one heap, as memory per tunnel wants; more cores
// share one per four.
TEST_P(HeapsFor, OnePerFourCores)
{
    EXPECT_EQ(heapsFor(GetParam().cores), GetParam().heaps);
}

INSTANTIATE_TEST_SUITE_P(Relay, HeapsFor,
                         testing::Values(HeapsCase{0, 1}, HeapsCase{1, 1}, HeapsCase{2, 1}, HeapsCase{7, 1},
                                         HeapsCase{8, 2}, HeapsCase{15, 3}, HeapsCase{64, 16}),
                         [](const auto& info) { return std::to_string(info.param.cores) + "Cores"; });

// A tunnel still on its way when the loops stop never arrives: both of its
// connections close all the same, its slot goes back, and its end callback
// runs, and is let go, at home.
TEST_F(BulkHandOver, ATunnelQueuedToMoveWhenTheLoopsStopIsClosedAndEnded)
{
    // The bulk loop is held up until it has been told to stop, so the move
    // stays queued behind.
    RelayLoop& bulkLoop = *loops->loops()->loops.at(1);
    auto& bulkContext = static_cast<asio::io_context&>(asio::query(bulkLoop.executor, asio::execution::context));
    asio::post(bulkLoop.executor, [&bulkContext] { fixtures::eventually([&] { return bulkContext.stopped(); }, 20s); });

    const auto budget = std::make_shared<DescriptorBudget>(0, [] { return 1000; });
    Tunnel tunnel = startTunnel(budget->tryLease(descriptorsPerConnection, DescriptorBudget::Use::ordinary));
    ASSERT_EQ(budget->taken(), descriptorsPerConnection);
    fixtures::sendAll(tunnel.app.get(), fixtures::randomBytes(64 << 10, 1));
    ASSERT_TRUE(fixtures::eventually([&] { return loops->movedToBulk() == 1; }));

    // The loops go on the home loop's thread, as its tunnels might still move.
    asio::post(io, [this] { loops.reset(); });
    EXPECT_TRUE(fixtures::receiveUntilClosed(tunnel.server.get(), 20s)) << "the server's connection stayed open";
    EXPECT_TRUE(fixtures::receiveUntilClosed(tunnel.app.get(), 20s)) << "the application's connection stayed open";
    expectEndedAtHome();
    EXPECT_EQ(budget->taken(), 0u) << "the tunnel's slot was not given back";
}

}  // namespace

namespace {

// One peer sends more than the other takes, and the other peer, which never
// reads it, answers and ends its side in order: the client's connection to
// the first peer then holds bytes nobody will read, and its answer, queued
// towards a slow reader, must still arrive in full, then the end.
struct UnreadCase {
    const char* name;
    bool serverAnswers;  // else the application answers and the server sends what nobody reads
    unsigned bulkLoops;  // with one, the answer moves the tunnel to a bulk loop before it ends
};

void PrintTo(const UnreadCase& c, std::ostream* out)
{
    *out << c.name;
}

class LingeringClose : public OnRelayThread<testing::TestWithParam<UnreadCase>> {
protected:
    void SetUp() override { useLoops(GetParam().bulkLoops); }

    struct Tunnel {
        Fd reader;  // sends what nobody reads, and reads the answer
        Fd ender;   // answers and ends its side; never reads
    };

    // A tunnel whose slot comes from `budget` and whose end callback notes
    // the thread it ran on.
    Tunnel startTunnel(int readerReceiveBuffer = 0, int relaySendBuffer = 0)
    {
        auto [app, localEnd] = connectedPair();
        auto [server, serverEnd] = connectedPair();
        EXPECT_TRUE(app && localEnd && server && serverEnd);
        Fd& reader = GetParam().serverAnswers ? app : server;
        Fd& relayToReader = GetParam().serverAnswers ? localEnd : serverEnd;
        if (readerReceiveBuffer > 0)
            ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &readerReceiveBuffer, sizeof readerReceiveBuffer);
        if (relaySendBuffer > 0)
            ::setsockopt(relayToReader.get(), SOL_SOCKET, SO_SNDBUF, &relaySendBuffer, sizeof relaySendBuffer);
        startRelay(
            std::move(localEnd), std::move(serverEnd), [this] { endedOn.set_value(std::this_thread::get_id()); },
            budget->tryLease(descriptorsPerConnection, DescriptorBudget::Use::ordinary));
        if (GetParam().serverAnswers)
            return {std::move(app), std::move(server)};
        return {std::move(server), std::move(app)};
    }

    // The ender's answer and its end, sent from a thread of its own.
    std::future<void> answer(const Fd& ender, const std::string& bytes)
    {
        fixtures::limitSendWait(ender.get(), 20s);
        return std::async(std::launch::async, [fd = ender.get(), &bytes] {
            fixtures::sendAll(fd, bytes);
            ::shutdown(fd, SHUT_WR);
        });
    }

    std::shared_ptr<DescriptorBudget> budget = std::make_shared<DescriptorBudget>(0, [] { return 1000; });
    std::promise<std::thread::id> endedOn;
};

TEST_P(LingeringClose, EveryByteWrittenBeforeTheEndArrivesThenTheEnd)
{
    const int fdsBefore = fixtures::countOpenFds();
    Tunnel tunnel = startTunnel();
    const std::string bytes = fixtures::randomBytes(8 << 20, 7);
    const auto [unread, received] =
        fixtures::answerOverUnreadBytes(tunnel.reader.get(), tunnel.ender.get(), bytes, 30s);
    ASSERT_GT(unread, 0u) << "the relay never stopped taking bytes";
    ASSERT_TRUE(received) << "the answer never ended";
    EXPECT_TRUE(received->orderly) << "a reset after " << received->bytes.size() << " of " << bytes.size() << " bytes";
    EXPECT_EQ(received->bytes.size(), bytes.size());
    EXPECT_EQ(fixtures::checksum(received->bytes), fixtures::checksum(bytes));

    // Nothing the reader sends after the end is relayed: the ender gets at
    // most what was sent before.
    ::send(tunnel.reader.get(), "after the end", 13, MSG_NOSIGNAL | MSG_DONTWAIT);
    tunnel.reader.reset();
    auto ended = endedOn.get_future();
    ASSERT_EQ(ended.wait_for(fixtures::defaultTimeout), std::future_status::ready) << "the tunnel did not end";
    EXPECT_EQ(ended.get(), runner.get_id()) << "the end callback ran on a bulk loop";
    // Idle pipes go back with the last relay that uses them.
    EXPECT_TRUE(fixtures::eventually([&] { return budget->taken() == 0; })) << "the tunnel's slot was not given back";
    EXPECT_EQ(loops->movedToBulk(), GetParam().bulkLoops > 0 ? 1u : 0u);
    const auto atEnder = fixtures::receiveUntilClosed(tunnel.ender.get(), 20s);
    ASSERT_TRUE(atEnder) << "the ender's connection stayed open";
    EXPECT_LE(atEnder->size(), unread);
    tunnel.ender.reset();
    EXPECT_TRUE(fixtures::eventually([&] { return fixtures::countOpenFds() <= fdsBefore; }))
        << "the relay still holds descriptors";
    finished = true;
}

// The reader never reads: its connection lingers, and is let go with its
// slot once the bound has passed (timings are not asserted: a generous
// upper bound only).
TEST_P(LingeringClose, APeerThatNeverReadsIsLetGoWithinTheBound)
{
    // The reader's small window keeps most of the answer queued at the relay,
    // which has room for all of it, so the relay reads the end.
    Tunnel tunnel = startTunnel(4096, 256 << 10);
    ASSERT_GT(fixtures::sendUntilBlocked(tunnel.reader.get()), 0u) << "the relay never stopped taking bytes";
    const std::string bytes = fixtures::randomBytes(64 << 10, 8);
    auto answered = answer(tunnel.ender, bytes);
    ASSERT_NO_THROW(answered.get());

    auto ended = endedOn.get_future();
    ASSERT_EQ(ended.wait_for(lingerTime + 10s), std::future_status::ready) << "the lingering connection was kept";
    EXPECT_TRUE(fixtures::eventually([&] { return budget->taken() == 0; })) << "the tunnel's slot was not given back";
    EXPECT_TRUE(fixtures::receiveUntilClosed(tunnel.reader.get(), 20s)) << "the reader's connection stayed open";
    finished = true;
}

// Nothing is left unread, but the answer still waits in the relay's queue
// towards a reader that sends once more after the end: bytes that reach a
// closed connection bring a reset, which would throw that queue away.
TEST_P(LingeringClose, AReaderThatSendsAfterTheEndStillGetsEveryByte)
{
    // The reader's small window keeps the answer queued at the relay, which
    // has room for all of it, so the relay reads the end.
    Tunnel tunnel = startTunnel(4096, 256 << 10);
    const std::string bytes = fixtures::randomBytes(192 << 10, 9);
    auto answered = answer(tunnel.ender, bytes);
    ASSERT_NO_THROW(answered.get());
    ASSERT_TRUE(fixtures::receiveUntilClosed(tunnel.ender.get(), 20s)) << "the relay never ended the tunnel";

    ASSERT_EQ(::send(tunnel.reader.get(), "more", 4, MSG_NOSIGNAL), 4);
    const auto received = fixtures::receiveSlowlyUntilEnd(tunnel.reader.get(), 64 << 10, 1ms, 20s);
    ASSERT_TRUE(received) << "the answer never ended";
    EXPECT_TRUE(received->orderly) << "a reset after " << received->bytes.size() << " of " << bytes.size() << " bytes";
    EXPECT_EQ(received->bytes.size(), bytes.size());
    EXPECT_EQ(fixtures::checksum(received->bytes), fixtures::checksum(bytes));
    tunnel.reader.reset();
    EXPECT_TRUE(fixtures::eventually([&] { return budget->taken() == 0; })) << "the tunnel's slot was not given back";
    finished = true;
}

INSTANTIATE_TEST_SUITE_P(Relay, LingeringClose,
                         testing::Values(UnreadCase{"TheServerAnswersTheApplication", true, 0},
                                         UnreadCase{"TheApplicationAnswersTheServer", false, 0},
                                         UnreadCase{"TheServerAnswersFromABulkLoop", true, 1},
                                         UnreadCase{"TheApplicationAnswersFromABulkLoop", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
