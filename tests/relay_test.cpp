// The relay in this process, with a wait of its machinery failing: the tunnel
// ends as on a failed read, both connections close and its pipes go back.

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
#include <sys/socket.h>
#include <thread>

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

class RelayMachinery : public testing::TestWithParam<FailedWait> {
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
