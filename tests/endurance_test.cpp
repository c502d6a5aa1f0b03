// Long runs of the client binary: ten thousand tunnels, one at a time and 500
// at once, leave no descriptor and no memory behind; a gigabyte each way
// through a slow reader keeps the client's memory flat and every byte in
// order. Figures are printed as "[figures]" lines.

#include "running_client.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fixtures::ClientWithRelay;
using fixtures::Fd;
using fixtures::requestedLine;
using Clock = std::chrono::steady_clock;

// The sanitizers' allocators hold freed memory back on purpose, so resident
// memory says nothing about leaks there; descriptors still do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentMemoryIsMeaningful = false;
#else
constexpr bool residentMemoryIsMeaningful = true;
#endif

constexpr long memoryToleranceKiB = 1024;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Endurance : public ClientWithRelay {
protected:
    void expectEveryLineRequested(fixtures::LineReader& reader, std::size_t count)
    {
        const auto lines = reader.waitForLines(count, 60s);
        EXPECT_EQ(lines.size(), count);
        for (const std::string& line : lines)
            if (line != requestedLine()) {
                ADD_FAILURE() << "unexpected line: " << line;
                break;
            }
    }

    // One tunnel: a few bytes each way, then an end from either side.
    void oneTunnel(bool endFromApp)
    {
        Tunnel tunnel = openTunnel();
        ASSERT_TRUE(tunnel.server);
        ASSERT_TRUE(carries(tunnel, 100));
        Fd& ending = endFromApp ? tunnel.app : tunnel.server;
        Fd& other = endFromApp ? tunnel.server : tunnel.app;
        ending.reset();
        ASSERT_EQ(fixtures::receiveUntilClosed(other.get()), "");
    }

    // n tunnels at once; all carry a byte each way, then all end from one side.
    void tunnelsAtOnce(std::size_t n, bool endFromApp)
    {
        std::vector<Fd> apps, servers;
        for (std::size_t i = 0; i < n; ++i) {
            apps.push_back(fixtures::connectTo("127.0.0.1", port));
            ASSERT_TRUE(apps.back());
            fixtures::sendAll(apps.back().get(), "u");
        }
        for (std::size_t i = 0; i < n; ++i) {
            servers.push_back(fixtures::acceptWithin(relay.get(), 30s));
            ASSERT_TRUE(servers.back());
            ASSERT_EQ(fixtures::receiveExactly(servers.back().get(), request.size() + 1), request + "u");
            fixtures::sendAll(servers.back().get(), "d");
        }
        for (Fd& app : apps)
            ASSERT_EQ(fixtures::receiveExactly(app.get(), 1), "d");
        std::vector<Fd>& ending = endFromApp ? apps : servers;
        std::vector<Fd>& others = endFromApp ? servers : apps;
        ending.clear();
        for (Fd& other : others)
            ASSERT_EQ(fixtures::receiveUntilClosed(other.get()), "");
    }

    struct Figures {
        int fds;
        long residentKiB;
    };

    Figures figures() const { return {fixtures::openFds(client->pid()), fixtures::residentKiB(client->pid())}; }

    // Each lookup thread keeps its stack and malloc arena until it has been
    // idle for ten seconds, and how many a burst of tunnels starts depends on
    // how busy the machine is. Memory is compared once they have ended, so
    // that only what the tunnels left behind counts. The output's writer
    // thread, started when a line first had to queue, stays.
    void waitForLookupThreadsToEnd(int threadsAtStart) const
    {
        if (!residentMemoryIsMeaningful)
            return;
        EXPECT_TRUE(
            fixtures::eventually([&] { return fixtures::threadCount(client->pid()) <= threadsAtStart + 1; }, 30s))
            << fixtures::threadCount(client->pid()) << " threads, " << threadsAtStart << " at start";
    }

    // Descriptors return to their count after the warm-up, and resident
    // memory to within the tolerance of its size then.
    void expectBackTo(const Figures& afterWarmUp, int threadsAtStart)
    {
        waitForLookupThreadsToEnd(threadsAtStart);
        EXPECT_TRUE(fixtures::eventually([&] { return fixtures::openFds(client->pid()) == afterWarmUp.fds; }))
            << "descriptors: " << fixtures::openFds(client->pid()) << " open, " << afterWarmUp.fds
            << " after the warm-up";
        const long resident = fixtures::residentKiB(client->pid());
        std::printf("[figures] resident memory %ld KiB after the warm-up, %ld KiB at the end (%+ld KiB)\n",
                    afterWarmUp.residentKiB, resident, resident - afterWarmUp.residentKiB);
        if (residentMemoryIsMeaningful) {
            EXPECT_LE(resident, afterWarmUp.residentKiB + memoryToleranceKiB);
        }
    }
};

TEST_F(Endurance, TenThousandTunnelsOneAtATimeLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    fixtures::LineReader reader(*client);
    const Figures atStart = figures();
    const int threadsAtStart = fixtures::threadCount(client->pid());
    constexpr std::size_t warmUp = 500, tunnels = 10000;
    for (std::size_t i = 0; i < warmUp; ++i)
        ASSERT_NO_FATAL_FAILURE(oneTunnel(i % 2 == 0));
    expectEveryLineRequested(reader, warmUp);
    ASSERT_TRUE(fixtures::eventually([&] { return fixtures::openFds(client->pid()) == atStart.fds; }));
    waitForLookupThreadsToEnd(threadsAtStart);
    const Figures afterWarmUp = figures();

    const auto start = Clock::now();
    for (std::size_t i = 0; i < tunnels; ++i)
        ASSERT_NO_FATAL_FAILURE(oneTunnel(i % 2 == 0)) << "tunnel " << i;
    const double seconds = secondsSince(start);
    expectEveryLineRequested(reader, warmUp + tunnels);
    std::printf("[figures] %zu tunnels one at a time in %.1f s; descriptors %d at start, %d after the warm-up, "
                "%d at the end\n",
                tunnels, seconds, atStart.fds, afterWarmUp.fds, fixtures::openFds(client->pid()));
    expectBackTo(afterWarmUp, threadsAtStart);
    EXPECT_EQ(afterWarmUp.fds, atStart.fds);
}

TEST_F(Endurance, TenThousandTunnelsFiveHundredAtATimeLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    fixtures::LineReader reader(*client);
    const Figures atStart = figures();
    const int threadsAtStart = fixtures::threadCount(client->pid());
    constexpr std::size_t atOnce = 500, rounds = 20;
    ASSERT_NO_FATAL_FAILURE(tunnelsAtOnce(atOnce, true));
    expectEveryLineRequested(reader, atOnce);
    ASSERT_TRUE(fixtures::eventually([&] { return fixtures::openFds(client->pid()) == atStart.fds; }));
    waitForLookupThreadsToEnd(threadsAtStart);
    const Figures afterWarmUp = figures();

    const auto start = Clock::now();
    for (std::size_t round = 0; round < rounds; ++round)
        ASSERT_NO_FATAL_FAILURE(tunnelsAtOnce(atOnce, round % 2 == 0)) << "round " << round;
    const double seconds = secondsSince(start);
    expectEveryLineRequested(reader, atOnce * (rounds + 1));
    std::printf("[figures] %zu tunnels %zu at a time in %.1f s; descriptors %d at start, %d after the warm-up, "
                "%d at the end\n",
                atOnce * rounds, atOnce, seconds, atStart.fds, afterWarmUp.fds, fixtures::openFds(client->pid()));
    expectBackTo(afterWarmUp, threadsAtStart);
}

// --- Backpressure ------------------------------------------------------------

// The test's byte stream: 64 KiB blocks, each made from its index, so the
// reader can check every byte without keeping what was sent.
constexpr std::size_t blockSize = 65536;

void makeBlock(std::uint64_t index, std::string& block)
{
    block.resize(blockSize);
    std::uint64_t state = index * 0x9E3779B97F4A7C15u + 12345;
    for (std::size_t at = 0; at < blockSize; at += 8) {
        // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        std::memcpy(block.data() + at, &z, 8);
    }
}

struct Direction {
    const char* name;
    bool relaySends;  // and the application reads slowly; otherwise the other way round
};

void PrintTo(const Direction& d, std::ostream* out)
{
    *out << d.name;
}

class Backpressure : public Endurance, public testing::WithParamInterface<Direction> {};

TEST_P(Backpressure, AGigabyteThroughASlowReaderKeepsMemoryFlatAndEveryByte)
{
    constexpr std::uint64_t total = std::uint64_t{1} << 30;
    ASSERT_NO_FATAL_FAILURE(startClient());
    Tunnel tunnel = openTunnel();
    ASSERT_TRUE(tunnel.server);
    ASSERT_EQ(client->nextLine(), requestedLine());
    const int sender = GetParam().relaySends ? tunnel.server.get() : tunnel.app.get();
    const int receiver = GetParam().relaySends ? tunnel.app.get() : tunnel.server.get();

    // The sender counts how often the tunnel made it wait: the slow reader's
    // pace must reach it through the client.
    std::uint64_t waits = 0;
    std::thread writer([&] {
        std::string block;
        for (std::uint64_t index = 0; index * blockSize < total; ++index) {
            makeBlock(index, block);
            for (std::size_t at = 0; at < blockSize;) {
                const ssize_t n = ::send(sender, block.data() + at, blockSize - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    at += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    return;
                ++waits;
                pollfd p{sender, POLLOUT, 0};
                if (::poll(&p, 1, 30000) != 1)
                    return;
            }
        }
    });

    // The reader pauses after every 4 MiB, long enough for every buffer on
    // the way to fill.
    constexpr std::uint64_t pauseEvery = 4 << 20;
    const pid_t pid = client->pid();
    long baselineKiB = 0, peakKiB = 0;
    std::uint64_t received = 0, mismatchAt = total;
    std::string expected, buffer(65536, '\0');
    const auto start = Clock::now();
    while (received < total) {
        pollfd p{receiver, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1)
            break;
        const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const std::uint64_t offset = received + at;
            if (offset % blockSize == 0 || expected.empty())
                makeBlock(offset / blockSize, expected);
            const std::size_t inBlock = offset % blockSize;
            const std::size_t length = std::min(static_cast<std::size_t>(n) - at, blockSize - inBlock);
            if (mismatchAt == total && std::memcmp(buffer.data() + at, expected.data() + inBlock, length) != 0)
                mismatchAt = offset;
            at += length;
        }
        const std::uint64_t before = received;
        received += static_cast<std::uint64_t>(n);
        if (before / pauseEvery != received / pauseEvery) {
            // Memory settles once the first megabytes have passed.
            if (received >= 32 << 20) {
                const long resident = fixtures::residentKiB(pid);
                baselineKiB = baselineKiB == 0 ? resident : baselineKiB;
                peakKiB = std::max(peakKiB, resident);
            }
            std::this_thread::sleep_for(5ms);  // the slow reader's pace; nothing to await
        }
    }
    const double seconds = secondsSince(start);
    writer.join();

    EXPECT_EQ(received, total);
    EXPECT_EQ(mismatchAt, total) << "the first wrong byte is at offset " << mismatchAt;
    EXPECT_GT(waits, 0u) << "the sender never waited: the reader was not the slow one";
    std::printf("[figures] %s: 1 GiB in %.1f s, the sender waited %llu times; client resident memory %ld KiB "
                "after 32 MiB, at most %ld KiB\n",
                GetParam().name, seconds, static_cast<unsigned long long>(waits), baselineKiB, peakKiB);
    if (residentMemoryIsMeaningful) {
        EXPECT_LE(peakKiB, baselineKiB + memoryToleranceKiB);
    }
    EXPECT_TRUE(carries(tunnel));
}

INSTANTIATE_TEST_SUITE_P(Endurance, Backpressure,
                         testing::Values(Direction{"RelayToSlowApplication", true},
                                         Direction{"ApplicationToSlowRelay", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
