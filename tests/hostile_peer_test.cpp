// Peers that send urgent data, or reset right after their last bytes, through
// the client binary: the stream after an urgent byte flows on as a plain read
// gives it, with the client idle meanwhile, and bytes sent just before a reset
// arrive before the end. (A reset while the client is blocked writing to the
// other side ends the tunnel at once: PeerStopsReading in robustness_test.)

#include "running_client.hpp"

#include <csignal>
#include <fstream>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fixtures::ClientWithRelay;
using fixtures::Fd;
using fixtures::Frozen;
using fixtures::requestedLine;
using fixtures::resetConnection;

// A client that spins takes most of a core even on a loaded machine; an idle
// one takes nothing.
constexpr auto quietWindow = 500ms;
constexpr double idleCpuSeconds = 0.05;

enum class Toward { server, application };

// What the direction did before the urgent byte or the reset.
enum class Before {
    nothing,        // small reads only
    bulk,           // reads large enough to move through a pipe
    blockThenIdle,  // a write that blocked, then all drained
    blocked         // a write that stays blocked until the urgent byte has come
};

class HostilePeer : public ClientWithRelay {
protected:
    void SetUp() override
    {
        ClientWithRelay::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(startClient());
    }

    Tunnel open()
    {
        Tunnel tunnel = openTunnel();
        EXPECT_EQ(client->nextLine(), requestedLine());
        return tunnel;
    }

    // The client's CPU time over a window in which nothing is sent.
    double cpuWhileQuiet()
    {
        const double before = fixtures::cpuSeconds(client->pid());
        std::this_thread::sleep_for(quietWindow);  // a measurement window; nothing to await
        return fixtures::cpuSeconds(client->pid()) - before;
    }

    // Returns the bytes the receiver has yet to take.
    static std::size_t prepare(Before before, int sender, int receiver)
    {
        switch (before) {
        case Before::nothing: return 0;
        case Before::bulk: {
            const std::string bytes = fixtures::randomBytes(65536, 3);
            fixtures::sendAll(sender, bytes);
            EXPECT_EQ(fixtures::receiveExactly(receiver, bytes.size()), bytes);
            return 0;
        }
        case Before::blockThenIdle:
        case Before::blocked: {
            const std::size_t sent = fixtures::sendUntilBlocked(sender);
            EXPECT_GT(sent, 0u) << "the client never stopped taking bytes";
            if (before == Before::blocked)
                return sent;
            EXPECT_EQ(fixtures::receiveExactly(receiver, sent, 20s).size(), sent);
            return 0;
        }
        }
        return 0;
    }
};

struct UrgentCase {
    const char* name;
    Toward toward;
    Before before;
};

void PrintTo(const UrgentCase& c, std::ostream* out)
{
    *out << c.name;
}

class UrgentData : public HostilePeer, public testing::WithParamInterface<UrgentCase> {};

// A plain read skips the urgent byte (it is not inline) and goes on; the
// client's copies give the same stream whatever way they move it.
TEST_P(UrgentData, TheBytesAfterItArriveUnchangedAndTheClientStaysIdle)
{
    Tunnel tunnel = open();
    ASSERT_TRUE(tunnel.server);
    const bool towardServer = GetParam().toward == Toward::server;
    const int sender = towardServer ? tunnel.app.get() : tunnel.server.get();
    const int receiver = towardServer ? tunnel.server.get() : tunnel.app.get();
    const std::size_t pending = prepare(GetParam().before, sender, receiver);
    ASSERT_FALSE(HasFailure());

    if (pending > 0) {
        // The sender's buffer is full; room for the urgent byte comes from
        // enlarging it, as the client must stay blocked.
        if (!fixtures::enlargeSendBuffer(sender))
            GTEST_SKIP() << "needs CAP_NET_ADMIN to enlarge a send buffer past the system's maximum";
    }
    ASSERT_EQ(::send(sender, "!", 1, MSG_OOB | MSG_DONTWAIT), 1);
    EXPECT_LT(cpuWhileQuiet(), idleCpuSeconds) << "the client spins on the urgent byte";
    EXPECT_EQ(fixtures::receiveExactly(receiver, pending, 20s).size(), pending);
    fixtures::sendAll(sender, "hello");
    EXPECT_EQ(fixtures::receiveExactly(receiver, 5, 3s), "hello");
    EXPECT_LT(cpuWhileQuiet(), idleCpuSeconds) << "the client spins on the bytes after the urgent byte";
    EXPECT_TRUE(carries(tunnel, 200000));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, UrgentData,
    testing::Values(UrgentCase{"TowardServerAfterSmallReads", Toward::server, Before::nothing},
                    UrgentCase{"TowardApplicationAfterSmallReads", Toward::application, Before::nothing},
                    UrgentCase{"TowardServerAfterBulk", Toward::server, Before::bulk},
                    UrgentCase{"TowardApplicationAfterBulk", Toward::application, Before::bulk},
                    UrgentCase{"TowardServerIdleAfterABlock", Toward::server, Before::blockThenIdle},
                    UrgentCase{"TowardApplicationIdleAfterABlock", Toward::application, Before::blockThenIdle},
                    UrgentCase{"TowardServerWhileBlocked", Toward::server, Before::blocked},
                    UrgentCase{"TowardApplicationWhileBlocked", Toward::application, Before::blocked}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
    const char* name;
    Toward toward;
    Before before;
    bool oneBatch;  // the bytes and the reset reach the client together
};

void PrintTo(const ResetCase& c, std::ostream* out)
{
    *out << c.name;
}

class ResetAfterBytes : public HostilePeer, public testing::WithParamInterface<ResetCase> {};

// When nothing is blocked, the tunnel ends as reads end: what the kernel
// still holds for the client is delivered first.
TEST_P(ResetAfterBytes, EveryByteArrivesBeforeTheEnd)
{
    for (unsigned round = 0; round < 3; ++round) {
        Tunnel tunnel = open();
        ASSERT_TRUE(tunnel.server);
        const bool towardServer = GetParam().toward == Toward::server;
        Fd& sender = towardServer ? tunnel.app : tunnel.server;
        const int receiver = towardServer ? tunnel.server.get() : tunnel.app.get();
        prepare(GetParam().before, sender.get(), receiver);
        ASSERT_FALSE(HasFailure());

        const std::string last = fixtures::randomBytes(1000, round);
        {
            std::optional<Frozen> frozen;
            if (GetParam().oneBatch) {
                frozen.emplace(client->pid());
                ASSERT_TRUE(frozen->stopped());
            }
            fixtures::sendAll(sender.get(), last);
            resetConnection(sender);
        }
        const auto received = fixtures::receiveUntilClosed(receiver);
        ASSERT_TRUE(received) << "round " << round << ": the tunnel did not end";
        EXPECT_EQ(received->size(), last.size()) << "round " << round;
        EXPECT_TRUE(*received == last) << "round " << round << ": the bytes changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ResetAfterBytes,
    testing::Values(ResetCase{"TowardApplication", Toward::application, Before::nothing, false},
                    ResetCase{"TowardApplicationInOneBatch", Toward::application, Before::nothing, true},
                    ResetCase{"TowardApplicationAfterABlock", Toward::application, Before::blockThenIdle, false},
                    ResetCase{"TowardApplicationAfterABlockInOneBatch", Toward::application, Before::blockThenIdle,
                              true},
                    ResetCase{"TowardServerAfterABlock", Toward::server, Before::blockThenIdle, false},
                    ResetCase{"TowardServerAfterABlockInOneBatch", Toward::server, Before::blockThenIdle, true},
                    ResetCase{"TowardApplicationAfterBulkInOneBatch", Toward::application, Before::bulk, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
