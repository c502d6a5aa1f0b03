// The count of descriptors that connections, lookups, dials and pipes take
// from: what each may take, who waits, and who gives back to whom.

#include "descriptor_budget.hpp"
#include "sockets.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using Use = DescriptorBudget::Use;

// Ten open at the start and a limit of 20: six above the lookups' reserve.
class Budget : public testing::Test {
protected:
    static constexpr std::uint64_t held = 10;
    static constexpr std::uint64_t limit = 20;

    asio::io_context io;
    std::shared_ptr<DescriptorBudget> budget = std::make_shared<DescriptorBudget>(held, [] { return limit; });

    // Runs what is ready, without waiting.
    void settle()
    {
        io.restart();
        io.poll();
    }

    // Takes a lease on the io_context; filled in once it is granted.
    std::shared_ptr<DescriptorLease> leaseLater(std::uint64_t count, Use use, std::uint64_t beside = 0,
                                                const std::shared_ptr<DescriptorBudget>& from = {})
    {
        auto lease = std::make_shared<DescriptorLease>();
        asio::co_spawn(
            io,
            [](std::shared_ptr<DescriptorBudget> b, std::uint64_t n, Use u, std::uint64_t own,
               std::shared_ptr<DescriptorLease> out) -> asio::awaitable<void> {
                *out = co_await b->lease(n, u, own);
            }(from ? from : budget, count, use, beside, lease),
            [](const std::exception_ptr&) {});
        return lease;
    }
};

TEST_F(Budget, OrdinaryTakersLeaveTheLookupsReserve)
{
    DescriptorLease first = budget->tryLease(6, Use::ordinary);
    ASSERT_TRUE(first.budget());
    EXPECT_FALSE(budget->tryLease(1, Use::ordinary).budget());
    DescriptorLease lookup = budget->tryLease(DescriptorBudget::perLookup, Use::lookup);
    EXPECT_TRUE(lookup.budget());
    EXPECT_EQ(budget->taken(), 10u);
}

// More lookups at once than the reserve holds: the later ones wait for the
// earlier ones' descriptors.
TEST_F(Budget, LookupsBeyondTheReserveWaitForOneToEnd)
{
    DescriptorLease connections = budget->tryLease(6, Use::ordinary);
    auto first = leaseLater(DescriptorBudget::perLookup, Use::lookup);
    auto second = leaseLater(DescriptorBudget::perLookup, Use::lookup);
    settle();
    ASSERT_TRUE(first->budget());
    EXPECT_FALSE(second->budget()) << "two lookups hold more than the limit allows";
    first->release();
    settle();
    EXPECT_TRUE(second->budget()) << "the waiting lookup was not woken";
    EXPECT_EQ(budget->taken(), 6u + DescriptorBudget::perLookup);
}

// Tasks of other loops wait on their own loops, and a give-back on any thread
// wakes them there.
TEST_F(Budget, WaitersOnOtherLoopsAreWokenOnTheirOwnThreads)
{
    DescriptorLease connections = budget->tryLease(6, Use::ordinary);
    struct Loop {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
        std::thread thread{[this] { io.run(); }};
        std::promise<std::thread::id> wokenOn;
    };
    std::array<Loop, 2> loops;
    for (Loop& loop : loops)
        asio::co_spawn(
            loop.io,
            [](std::shared_ptr<DescriptorBudget> b, std::promise<std::thread::id>& woken) -> asio::awaitable<void> {
                const DescriptorLease lease = co_await b->lease(3, Use::ordinary);
                woken.set_value(std::this_thread::get_id());
            }(budget, loop.wokenOn),
            [](const std::exception_ptr&) {});
    ASSERT_TRUE(fixtures::eventually([&] { return budget->someoneWaits(); }));
    connections.release();
    for (Loop& loop : loops) {
        auto woken = loop.wokenOn.get_future();
        ASSERT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a waiter was not woken";
        EXPECT_EQ(woken.get(), loop.thread.get_id());
        loop.work.reset();
        loop.thread.join();
    }
}

// Descriptors given back between a failed take and the wait that follows it
// end that wait at once: nothing else may ever be given back.
TEST_F(Budget, AGiveBackBeforeTheWaitIsNotMissed)
{
    DescriptorLease connections = budget->tryLease(6, Use::ordinary);
    const std::uint64_t seen = budget->giveBacks();
    ASSERT_FALSE(budget->tryLease(2, Use::ordinary).budget());
    connections.release();
    bool woken = false;
    asio::co_spawn(
        io,
        [](std::shared_ptr<DescriptorBudget> b, std::uint64_t since, bool& done) -> asio::awaitable<void> {
            co_await b->waitForRoom(since);
            done = true;
        }(budget, seen, woken),
        [](const std::exception_ptr&) {});
    settle();
    EXPECT_TRUE(woken) << "the wait missed the give-back before it";
}

// Pipes are spares: refused while a connection waits, and the holders of idle
// ones are asked to give them back the moment it starts to wait.
TEST_F(Budget, SparesGiveWayToAWaitingConnection)
{
    int reclaims = 0;
    auto reclaimer = budget->onShortage([&] { ++reclaims; });
    DescriptorLease pipes = budget->tryLease(4, Use::spare);
    ASSERT_TRUE(pipes.budget());
    DescriptorLease connection = budget->tryLease(2, Use::ordinary);
    ASSERT_TRUE(connection.budget());

    auto waiting = leaseLater(2, Use::ordinary);
    settle();
    EXPECT_FALSE(waiting->budget());
    EXPECT_EQ(reclaims, 1);
    EXPECT_TRUE(budget->someoneWaits());
    connection.release();  // room for two, but the connection waits for them
    EXPECT_FALSE(budget->tryLease(2, Use::spare).budget()) << "a pipe took what a waiting connection needs";
    settle();
    EXPECT_TRUE(waiting->budget());
    EXPECT_FALSE(budget->someoneWaits());
    reclaimer.reset();
    EXPECT_FALSE(budget->tryLease(2, Use::ordinary).budget());
    EXPECT_EQ(reclaims, 1) << "a reclaimer was called after it was reset";
}

// With nothing of its own taken, nothing will be given back: the taker goes
// ahead and meets the system's failure, which paces it.
TEST_F(Budget, WithNothingTakenATakerGoesAheadPastTheLimit)
{
    const auto tight = std::make_shared<DescriptorBudget>(limit, [] { return limit; });
    EXPECT_TRUE(tight->tryLease(2, Use::ordinary).budget());
}

// The same for a taker whose own descriptors are all that is taken: a
// connection admitted that way does not wait for its lookup's, as nobody
// would ever give any back. Beside anyone else's, it waits.
struct OwnCase {
    const char* name;
    std::uint64_t others;  // taken by someone else
    bool waits;
};

class BudgetOwn : public Budget, public testing::WithParamInterface<OwnCase> {};

TEST_P(BudgetOwn, ALookupBesideItsOwnConnectionWaitsOnlyForOthers)
{
    const auto tight = std::make_shared<DescriptorBudget>(limit - 3, [] { return limit; });
    DescriptorLease others = tight->tryLease(GetParam().others, Use::ordinary);
    DescriptorLease own = tight->tryLease(2, Use::lookup);
    ASSERT_TRUE(own.budget());
    auto lookup = leaseLater(DescriptorBudget::perLookup, Use::lookup, own.count(), tight);
    settle();
    EXPECT_EQ(!lookup->budget(), GetParam().waits);
    others.release();
    settle();
    EXPECT_TRUE(lookup->budget()) << "it still waits once its own are all that is taken";
}

// A lookup started as its connection is accepted tries without waiting, by
// the same rule.
TEST_P(BudgetOwn, ALookupTriedBesideItsOwnConnectionIsRefusedOnlyForOthers)
{
    const auto tight = std::make_shared<DescriptorBudget>(limit - 3, [] { return limit; });
    DescriptorLease others = tight->tryLease(GetParam().others, Use::ordinary);
    DescriptorLease own = tight->tryLease(2, Use::lookup);
    ASSERT_TRUE(own.budget());
    const DescriptorLease lookup = tight->tryLease(DescriptorBudget::perLookup, Use::lookup, own.count());
    EXPECT_EQ(!lookup.budget(), GetParam().waits);
    EXPECT_EQ(tight->taken(), GetParam().others + own.count() + lookup.count());
}

INSTANTIATE_TEST_SUITE_P(Budget, BudgetOwn,
                         testing::Values(OwnCase{"Alone", 0, false}, OwnCase{"BesideAnother", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
