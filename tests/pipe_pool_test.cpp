#include "pipe_pool.hpp"
#include "sockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::size_t procNumber(const char* path)
{
    std::ifstream file(path);
    std::size_t value = 0;
    file >> value;
    return value;
}

std::size_t pipeMaxSize()
{
    return procNumber("/proc/sys/fs/pipe-max-size");
}

// Writes bytes into the pipe and reads them back out.
std::string roundTrip(const PipePool::Pipe& pipe)
{
    const std::string bytes = fixtures::randomBytes(std::min<std::size_t>(pipe.capacity, 4096), 7);
    if (::write(pipe.writeFd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return "the pipe took fewer bytes than its size";
    std::string back(bytes.size(), '\0');
    if (::read(pipe.readFd, back.data(), back.size()) != static_cast<ssize_t>(back.size()) || back != bytes)
        return "the pipe gave back other bytes";
    return {};
}

// Enlarges pipes to pipe-max-size until the kernel refuses: the user then
// holds all of its pipe-user-pages-soft allowance.
std::vector<fixtures::Fd> useUpPipeAllowance()
{
    std::vector<fixtures::Fd> held;
    for (int i = 0; i < 4096; ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            break;
        held.emplace_back(fds[0]);
        held.emplace_back(fds[1]);
        if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipeMaxSize())) < 0)
            return errno == EPERM ? std::move(held) : std::vector<fixtures::Fd>{};
    }
    return {};
}

std::string exactlyPipeMaxSize(std::size_t capacity)
{
    return capacity == pipeMaxSize() ? "" : "got " + std::to_string(capacity) + " bytes, not pipe-max-size";
}

// Past the allowance, new pipes start at a page or two instead of 64 KiB.
std::string belowTheUsualSize(std::size_t capacity)
{
    return capacity > 0 && capacity < 65536 ? "" : "got " + std::to_string(capacity) + " bytes";
}

struct UnprivilegedCase {
    const char* name;
    bool allowanceUsedUp;
    std::size_t wantedTimesMax;  // the pool asks for this many pipe-max-size
    // What the pool's pipe must be; empty when it is.
    std::string (*check)(std::size_t capacity);
};

void PrintTo(const UnprivilegedCase& c, std::ostream* out)
{
    *out << c.name;
}

// Runs in a child process of a user of its own (so that tests beside it do
// not share its pipe allowance), which exits 0 when the pool's pipe is as
// expected and says why not otherwise.
[[noreturn]] void takePipeUnprivileged(const UnprivilegedCase& c)
{
    const auto fail = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::fflush(stderr);
        ::_exit(1);
    };
    const uid_t user = 200000 + static_cast<uid_t>(::getpid()) % 100000;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
        fail("cannot become an unprivileged user");
    std::vector<fixtures::Fd> allowance;
    if (c.allowanceUsedUp && (allowance = useUpPipeAllowance()).empty())
        fail("cannot use up the pipe allowance");

    PipePool pool(1, c.wantedTimesMax * pipeMaxSize());
    pool.retain();
    PipePool::Pipe pipe;
    if (!pool.take(pipe))
        fail("no pipe");
    const int kernelSize = ::fcntl(pipe.writeFd, F_GETPIPE_SZ);
    if (kernelSize < 0 || pipe.capacity != static_cast<std::size_t>(kernelSize))
        fail("the pool says " + std::to_string(pipe.capacity) + " bytes, the kernel " + std::to_string(kernelSize));
    if (const std::string wrong = c.check(pipe.capacity); !wrong.empty())
        fail(wrong);
    if (const std::string wrong = roundTrip(pipe); !wrong.empty())
        fail(wrong);
    ::_exit(0);
}

class UnprivilegedPipes : public ::testing::TestWithParam<UnprivilegedCase> {};

// A refused F_SETPIPE_SZ leaves the largest size the kernel grants, and the
// pipe still carries bytes.
TEST_P(UnprivilegedPipes, KeepTheSizeTheKernelGrants)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    if (GetParam().allowanceUsedUp && procNumber("/proc/sys/fs/pipe-user-pages-soft") == 0)
        GTEST_SKIP() << "pipe-user-pages-soft is 0: no allowance to use up";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(takePipeUnprivileged(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(PipePool, UnprivilegedPipes,
                         ::testing::Values(UnprivilegedCase{"AskingPastPipeMaxSize", false, 4, exactlyPipeMaxSize},
                                           UnprivilegedCase{"WithTheAllowanceUsedUp", true, 1, belowTheUsualSize}),
                         [](const auto& info) { return std::string(info.param.name); });

// Root's pipes are not counted against an allowance.
TEST(PipePool, PipesTakeTheAskedSizeUpToPipeMaxSize)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs as root, whose pipes no allowance limits";
    PipePool pool(1, pipeMaxSize());
    pool.retain();
    PipePool::Pipe pipe;
    ASSERT_TRUE(pool.take(pipe));
    EXPECT_EQ(pipe.capacity, pipeMaxSize());
    EXPECT_EQ(::fcntl(pipe.writeFd, F_GETPIPE_SZ), static_cast<int>(pipe.capacity));
    EXPECT_EQ(roundTrip(pipe), "");
    pool.giveBack(pipe);
    pool.release();
    EXPECT_EQ(pool.open(), 0u);
}

}  // namespace

namespace {

// With cores beyond two, a splice reads two segments at most and writes one;
// on two or fewer, a whole pipe each way; never more than the pipe holds.
TEST(SpliceSizes, AreSegmentsWithMoreThanTwoCoresAndTheWholePipeOtherwise)
{
    struct Case {
        std::size_t cores;
        std::size_t capacity;
        std::size_t in;
        std::size_t out;
    };
    const Case cases[] = {
        {1, defaultPipeSize, defaultPipeSize, defaultPipeSize},
        {2, defaultPipeSize, defaultPipeSize, defaultPipeSize},
        {2, 8192, 8192, 8192},
        {3, defaultPipeSize, 2 * segmentSize, segmentSize},
        {64, defaultPipeSize, 2 * segmentSize, segmentSize},
        {64, segmentSize, segmentSize, segmentSize},
        {64, 8192, 8192, 8192},  // a pipe the kernel kept small
    };
    for (const Case& c : cases) {
        const PipePool::SpliceSizes sizes = spliceSizes(c.cores, c.capacity);
        EXPECT_EQ(sizes.in, c.in) << c.cores << " cores, a pipe of " << c.capacity;
        EXPECT_EQ(sizes.out, c.out) << c.cores << " cores, a pipe of " << c.capacity;
    }
}

// Restores the calling thread's cores when it goes.
class Cores {
public:
    Cores() { ::sched_getaffinity(0, sizeof all_, &all_); }
    ~Cores() { ::sched_setaffinity(0, sizeof all_, &all_); }
    Cores(const Cores&) = delete;
    Cores& operator=(const Cores&) = delete;

    std::size_t count() const { return static_cast<std::size_t>(CPU_COUNT(&all_)); }

    // Confines the thread to the first n of its cores.
    bool confineTo(std::size_t n) const
    {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<std::size_t>(CPU_COUNT(&some)) < n; ++cpu)
            if (CPU_ISSET(cpu, &all_))
                CPU_SET(cpu, &some);
        return ::sched_setaffinity(0, sizeof some, &some) == 0;
    }

private:
    cpu_set_t all_{};
};

// A pipe from a pool made now; none when the pool could not make one.
PipePool::Pipe aNewPoolsPipe()
{
    PipePool pool(1, defaultPipeSize);
    const PipePoolUser user(pool);
    PipePool::Pipe pipe;
    if (pool.take(pipe))
        pool.giveBack(pipe);
    return pipe;
}

// The pool sizes its splices by the cores the process may use when it is made.
TEST(PipePool, SplicesBySegmentsOnlyWhereItWasMadeWithMoreThanTwoCores)
{
    const Cores cores;
    if (cores.count() < 3)
        GTEST_SKIP() << "needs three cores to compare with two";
    ASSERT_TRUE(cores.confineTo(3));
    const PipePool::Pipe onThree = aNewPoolsPipe();
    ASSERT_GT(onThree.capacity, 0u) << "no pipe";
    EXPECT_EQ(onThree.splice.in, std::min(spliceInMost, onThree.capacity));
    EXPECT_EQ(onThree.splice.out, std::min(spliceOutMost, onThree.capacity));
    ASSERT_TRUE(cores.confineTo(2));
    const PipePool::Pipe onTwo = aNewPoolsPipe();
    ASSERT_GT(onTwo.capacity, 0u) << "no pipe";
    EXPECT_EQ(onTwo.splice.in, onTwo.capacity);
    EXPECT_EQ(onTwo.splice.out, onTwo.capacity);
}

}  // namespace

namespace {

// A lease lets go of its pipe on whatever path ends it: an empty pipe goes
// back to the pool for the next tunnel, one with bytes inside is closed.
TEST(PipeLease, GivesAnEmptyPipeBackAndClosesOneWithBytes)
{
    PipePool pool(defaultPipePoolLimit, defaultPipeSize);
    {
        const PipePoolUser user(pool);
        {
            PipeLease lease(pool);
            ASSERT_TRUE(lease.take());
            EXPECT_EQ(pool.inUse(), 1u);
        }
        EXPECT_EQ(pool.inUse(), 0u);
        EXPECT_EQ(pool.open(), 1u) << "the empty pipe was not kept for reuse";
        {
            PipeLease lease(pool);
            ASSERT_TRUE(lease.take());
            ASSERT_EQ(::write(lease.pipe().writeFd, "x", 1), 1);
            lease.bytes = 1;
        }
        EXPECT_EQ(pool.open(), 0u) << "a pipe with bytes inside went back to the pool";
        PipeLease kept(pool);
        ASSERT_TRUE(kept.take());
        kept.giveBack();
        EXPECT_FALSE(kept.held());
        EXPECT_EQ(pool.open(), 1u);
    }
    EXPECT_EQ(pool.open(), 0u) << "idle pipes outlived the pool's last user";
}

}  // namespace

namespace {

// Where pooled pipes meet the descriptor budget: pipes take their
// descriptors from it, and give way to a connection that waits for some.
class PipesInTheBudget : public testing::Test {
protected:
    static constexpr std::uint64_t held = 10;
    // Room above the lookups' reserve for a connection's two and two pipes.
    static constexpr std::uint64_t limit = held + DescriptorBudget::perLookup + 2 + 4;

    void SetUp() override
    {
        pool.retain();
        pool.chargeTo(budget, io.get_executor());
    }

    void TearDown() override { pool.release(); }

    // Runs what is ready, without waiting.
    void settle()
    {
        io.restart();
        io.poll();
    }

    // A connection's descriptors, taken on the io_context once they fit.
    std::shared_ptr<DescriptorLease> connectionLater()
    {
        auto lease = std::make_shared<DescriptorLease>();
        asio::co_spawn(
            io,
            [](std::shared_ptr<DescriptorBudget> b, std::shared_ptr<DescriptorLease> out) -> asio::awaitable<void> {
                *out = co_await b->lease(2, DescriptorBudget::Use::ordinary);
            }(budget, lease),
            [](const std::exception_ptr&) {});
        return lease;
    }

    asio::io_context io;
    std::shared_ptr<DescriptorBudget> budget = std::make_shared<DescriptorBudget>(held, [] { return limit; });
    PipePool pool{16, 65536};
};

TEST_F(PipesInTheBudget, IdlePipesAreClosedWhenAConnectionWaits)
{
    DescriptorLease first = budget->tryLease(2, DescriptorBudget::Use::ordinary);
    PipePool::Pipe pipes[2];
    ASSERT_TRUE(pool.take(pipes[0]));
    ASSERT_TRUE(pool.take(pipes[1]));
    PipePool::Pipe beyond;
    EXPECT_FALSE(pool.take(beyond)) << "a pipe took the lookups' reserve";
    EXPECT_EQ(budget->taken(), 2u + 4u);
    pool.giveBack(pipes[0]);
    pool.giveBack(pipes[1]);
    EXPECT_EQ(pool.open(), 2u) << "idle pipes are kept while nothing waits";

    auto second = connectionLater();
    settle();
    EXPECT_TRUE(second->budget()) << "the waiting connection did not get the idle pipes' descriptors";
    EXPECT_EQ(pool.open(), 0u);
    EXPECT_EQ(budget->taken(), 4u);
}

TEST_F(PipesInTheBudget, WhileAConnectionWaitsNoPipeIsMadeOrKept)
{
    DescriptorLease first = budget->tryLease(2, DescriptorBudget::Use::ordinary);
    PipePool::Pipe inUse;
    ASSERT_TRUE(pool.take(inUse));
    DescriptorLease second = budget->tryLease(2, DescriptorBudget::Use::ordinary);
    ASSERT_TRUE(second.budget());

    auto third = connectionLater();
    settle();
    ASSERT_FALSE(third->budget());
    PipePool::Pipe another;
    EXPECT_FALSE(pool.take(another)) << "a pipe was made while a connection waits";
    pool.giveBack(inUse);
    EXPECT_EQ(pool.open(), 0u) << "a pipe was kept idle while a connection waits";
    settle();
    EXPECT_TRUE(third->budget());
}

}  // namespace
