#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

class DescriptorBudget;

// A number of descriptors taken from a budget, given back when the lease ends.
// Empty where no budget is kept.
class DescriptorLease {
public:
    DescriptorLease() = default;
    DescriptorLease(std::shared_ptr<DescriptorBudget> budget, std::uint64_t count)
        : budget_(std::move(budget)), count_(count)
    {
    }
    DescriptorLease(DescriptorLease&& other) noexcept = default;
    DescriptorLease& operator=(DescriptorLease&& other) noexcept;
    ~DescriptorLease() { release(); }

    void release();
    std::uint64_t count() const { return count_; }
    // The budget it was taken from, for the descriptors that go with it.
    const std::shared_ptr<DescriptorBudget>& budget() const { return budget_; }

private:
    std::shared_ptr<DescriptorBudget> budget_;
    std::uint64_t count_ = 0;
};

// Every descriptor the process holds, against the open-file limit: those open
// when it was made, and every one opened since, taken before it is opened and
// given back once it is closed. A few are kept for name lookups, which take
// them for as long as one runs: whoever else takes leaves them, so the
// lookups of admitted tunnels always get their turn. Taken, given back and
// waited for on any thread; a task that waits does so on its own executor.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
public:
    // What one name lookup may hold at once: glibc's resolver keeps a socket
    // per name server (three at most) and a TCP one for a truncated answer;
    // files and the address sorting's sockets come one at a time, before
    // and after.
    static constexpr std::uint64_t perLookup = 4;

    // held: the descriptors open now; limitNow reads the open-file limit (0
    // when there is none), again whenever descriptors run short, as it may
    // change.
    DescriptorBudget(std::uint64_t held, std::function<std::uint64_t()> limitNow);

    enum class Use {
        ordinary,  // leaves the lookups' reserve
        lookup,    // may take the reserve
        spare,     // like ordinary, and refused while anyone waits: a pipe the relay can do without
    };

    // Takes count descriptors if they fit now; never waits. beside: as for
    // lease.
    bool tryTake(std::uint64_t count, Use use);
    DescriptorLease tryLease(std::uint64_t count, Use use, std::uint64_t beside = 0);

    // Takes count descriptors, waiting until they fit.
    // beside: how many of those taken are the taker's own. When they are all
    // that is taken, nothing will be given back to make room, so it takes
    // them at once, as with nothing taken, and the failure it meets paces it.
    asio::awaitable<DescriptorLease> lease(std::uint64_t count, Use use, std::uint64_t beside = 0);

    // How many times descriptors were given back so far. Read before a take
    // that fails, and passed to waitForRoom, it lets no give-back in between
    // go unseen.
    std::uint64_t giveBacks() const;

    // Completes once descriptors have been given back since `seen`, at once
    // if they already were; cancellable.
    asio::awaitable<void> waitForRoom(std::uint64_t seen);

    void giveBack(std::uint64_t count);

    // Descriptors taken now, beyond those held at the start.
    std::uint64_t taken() const;

    // A task waits for descriptors: spare ones are given back, not kept.
    bool someoneWaits() const;

    // Called, on any thread, when a task begins to wait: holders of spare
    // descriptors (pipes kept for later) give them back.
    class Reclaimer {
    public:
        Reclaimer() = default;
        Reclaimer(Reclaimer&& other) noexcept = default;
        Reclaimer& operator=(Reclaimer&& other) noexcept;
        ~Reclaimer() { reset(); }
        void reset();

    private:
        friend class DescriptorBudget;
        std::shared_ptr<DescriptorBudget> budget_;
        std::list<std::function<void()>>::iterator entry_;
    };
    Reclaimer onShortage(std::function<void()> reclaim);

private:
    bool tryTake(std::uint64_t count, Use use, std::uint64_t beside);
    bool fits(std::uint64_t count, Use use, std::uint64_t beside) const;

    mutable std::mutex mutex_;
    // One timer per waiting task, on its executor: never expires, cancelled
    // when descriptors are given back.
    std::list<std::shared_ptr<asio::steady_timer>> sleepers_;
    std::uint64_t giveBacks_ = 0;
    const std::uint64_t held_;
    std::uint64_t used_;
    std::uint64_t limit_;
    std::function<std::uint64_t()> limitNow_;
    bool waiting_ = false;     // a taker found no room and has not been woken yet
    std::size_t waiters_ = 0;  // waits under way
    std::list<std::function<void()>> reclaimers_;
};
