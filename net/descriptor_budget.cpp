/*
 * Keeps one count of taken descriptors under a mutex and lets coroutines sleep until it drops. A
 * take adds to the count if it fits; a lease hands the same number back when it ends. A non-spare
 * take that fails marks the budget as waited for and runs the reclaimers, and the next give-back
 * clears that mark and cancels the sleepers' timers. Each woken task then tries again from the
 * top, as being woken reserves nothing for it.
 */
#include "descriptor_budget.hpp"

#include "completion.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <utility>
#include <vector>

DescriptorLease& DescriptorLease::operator=(DescriptorLease&& other) noexcept
{
    release();
    budget_ = std::move(other.budget_);
    count_ = std::exchange(other.count_, 0);
    return *this;
}

void DescriptorLease::release()
{
    // The lease is emptied before the call, so a second release, or the destructor after one,
    // gives nothing back.
    if (budget_)
        std::exchange(budget_, nullptr)->giveBack(std::exchange(count_, 0));
}

// limit_ is declared before limitNow_, so the parameter is called before it is moved from;
// swapping the members would break that.
DescriptorBudget::DescriptorBudget(std::uint64_t held, std::function<std::uint64_t()> limitNow)
    : held_(held), used_(held), limit_(limitNow ? limitNow() : 0), limitNow_(std::move(limitNow))
{
}

// With nothing taken but what the taker holds, nothing will be given back to
// make room: the taker tries, and the failure it meets paces it.
bool DescriptorBudget::fits(std::uint64_t count, Use use, std::uint64_t beside) const
{
    if (limit_ == 0 || used_ - held_ <= beside)
        return true;
    if (use == Use::spare && (waiting_ || waiters_ > 0))
        return false;
    const std::uint64_t reserve = use == Use::lookup ? 0 : perLookup;
    // With a limit of 20 and 14 used, an ordinary take of 2 just fits (14 + 2 + 4), while a lookup
    // may take up to 6.
    return used_ + count + reserve <= limit_;
}

bool DescriptorBudget::tryTake(std::uint64_t count, Use use)
{
    return tryTake(count, use, 0);
}

bool DescriptorBudget::tryTake(std::uint64_t count, Use use, std::uint64_t beside)
{
    std::unique_lock lock(mutex_);
    if (!fits(count, use, beside)) {
        if (use == Use::spare)
            return false;
        // The limit seldom changes: it is read again only when short.
        lock.unlock();
        // Called without the lock, so used_ may have changed meanwhile and the fit is checked
        // afresh.
        const std::uint64_t limit = limitNow_ ? limitNow_() : 0;
        lock.lock();
        limit_ = limit;
        if (!fits(count, use, beside)) {
            // Said before the taker waits, so that a give-back on another
            // thread in between wakes the wait.
            waiting_ = true;
            // These run with mutex_ held, and it is not recursive: a reclaimer must not call back
            // into the budget on this thread, but has to pass the work on.
            for (const auto& reclaim : reclaimers_)
                reclaim();
            return false;
        }
    }
    used_ += count;
    return true;
}

DescriptorLease DescriptorBudget::tryLease(std::uint64_t count, Use use, std::uint64_t beside)
{
    if (!tryTake(count, use, beside))
        return {};
    return DescriptorLease(shared_from_this(), count);
}

asio::awaitable<DescriptorLease> DescriptorBudget::lease(std::uint64_t count, Use use, std::uint64_t beside)
{
    for (;;) {
        const std::uint64_t seen = giveBacks();
        if (tryTake(count, use, beside))
            break;
        co_await waitForRoom(seen);
    }
    co_return DescriptorLease(shared_from_this(), count);
}

std::uint64_t DescriptorBudget::giveBacks() const
{
    const std::lock_guard lock(mutex_);
    return giveBacks_;
}

asio::awaitable<void> DescriptorBudget::waitForRoom(std::uint64_t seen)
{
    // Counted until the waiter has looked again, so that no spare taker on
    // another thread takes what woke it meanwhile.
    struct Sleeping {
        Sleeping(DescriptorBudget& b, std::shared_ptr<asio::steady_timer> timer) : budget(b)
        {
            const std::lock_guard lock(budget.mutex_);
            entry = budget.sleepers_.insert(budget.sleepers_.end(), std::move(timer));
            ++budget.waiters_;
        }
        ~Sleeping()
        {
            const std::lock_guard lock(budget.mutex_);
            budget.sleepers_.erase(entry);
            --budget.waiters_;
        }
        Sleeping(const Sleeping&) = delete;
        Sleeping& operator=(const Sleeping&) = delete;
        DescriptorBudget& budget;
        std::list<std::shared_ptr<asio::steady_timer>>::iterator entry;
    };
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    const Sleeping sleeping(*this, timer);
    // Checked after the timer is listed: an earlier give-back shows in the number, a later one
    // finds the timer.
    if (giveBacks() != seen)
        co_return;
    co_await timer->async_wait(noThrow);
}

void DescriptorBudget::giveBack(std::uint64_t count)
{
    std::vector<std::shared_ptr<asio::steady_timer>> woken;
    {
        std::lock_guard lock(mutex_);
        used_ -= count;
        ++giveBacks_;
        // All sleepers are woken, since the room may suit one and not another; whoever still finds
        // none sets the flag again.
        if (std::exchange(waiting_, false))
            woken.assign(sleepers_.begin(), sleepers_.end());
    }
    // Each timer belongs to its waiter's executor.
    for (auto& timer : woken)
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::uint64_t DescriptorBudget::taken() const
{
    std::lock_guard lock(mutex_);
    return used_ - held_;
}

bool DescriptorBudget::someoneWaits() const
{
    std::lock_guard lock(mutex_);
    return waiting_ || waiters_ > 0;
}

DescriptorBudget::Reclaimer DescriptorBudget::onShortage(std::function<void()> reclaim)
{
    Reclaimer reclaimer;
    std::lock_guard lock(mutex_);
    reclaimer.entry_ = reclaimers_.insert(reclaimers_.end(), std::move(reclaim));
    reclaimer.budget_ = shared_from_this();
    return reclaimer;
}

DescriptorBudget::Reclaimer& DescriptorBudget::Reclaimer::operator=(Reclaimer&& other) noexcept
{
    reset();
    budget_ = std::move(other.budget_);
    entry_ = other.entry_;
    return *this;
}

void DescriptorBudget::Reclaimer::reset()
{
    if (!budget_)
        return;
    {
        // Reclaimers run under this same lock, so once reset returns the callback is neither
        // running nor called again.
        std::lock_guard lock(budget_->mutex_);
        budget_->reclaimers_.erase(entry_);
    }
    // Dropped only after unlocking, as this may be the last reference to the budget that holds the
    // mutex.
    budget_.reset();
}
