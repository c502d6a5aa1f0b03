#include "descriptor_budget.hpp"

#include "completion.hpp"

#include <asio/post.hpp>
#include <utility>

DescriptorLease& DescriptorLease::operator=(DescriptorLease&& other) noexcept
{
    release();
    budget_ = std::move(other.budget_);
    count_ = std::exchange(other.count_, 0);
    return *this;
}

void DescriptorLease::release()
{
    if (budget_)
        std::exchange(budget_, nullptr)->giveBack(std::exchange(count_, 0));
}

DescriptorBudget::DescriptorBudget(const asio::any_io_executor& executor, std::uint64_t held,
                                   std::function<std::uint64_t()> limitNow)
    : room_(executor, asio::steady_timer::time_point::max()), held_(held), used_(held),
      limit_(limitNow ? limitNow() : 0), limitNow_(std::move(limitNow))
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
        const std::uint64_t limit = limitNow_ ? limitNow_() : 0;
        lock.lock();
        limit_ = limit;
        if (!fits(count, use, beside)) {
            // Said before the taker waits, so that a give-back on another
            // thread in between wakes the wait.
            waiting_ = true;
            for (const auto& reclaim : reclaimers_)
                reclaim();
            return false;
        }
    }
    used_ += count;
    return true;
}

DescriptorLease DescriptorBudget::tryLease(std::uint64_t count, Use use)
{
    if (!tryTake(count, use))
        return {};
    return DescriptorLease(shared_from_this(), count);
}

asio::awaitable<DescriptorLease> DescriptorBudget::lease(std::uint64_t count, Use use, std::uint64_t beside)
{
    while (!tryTake(count, use, beside))
        co_await waitForRoom();
    co_return DescriptorLease(shared_from_this(), count);
}

asio::awaitable<void> DescriptorBudget::waitForRoom()
{
    // Counted until the waiter has looked again, so that no spare taker on
    // another thread takes what woke it meanwhile.
    struct Waiting {
        explicit Waiting(DescriptorBudget& b) : budget(b)
        {
            const std::lock_guard lock(budget.mutex_);
            ++budget.waiters_;
        }
        ~Waiting()
        {
            const std::lock_guard lock(budget.mutex_);
            --budget.waiters_;
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        DescriptorBudget& budget;
    };
    const Waiting waiting(*this);
    co_await room_.async_wait(noThrow);
}

void DescriptorBudget::giveBack(std::uint64_t count)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        used_ -= count;
        wake = std::exchange(waiting_, false);
    }
    // The timer belongs to the budget's executor.
    if (wake)
        asio::post(room_.get_executor(), [self = shared_from_this()] { self->room_.cancel(); });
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
        std::lock_guard lock(budget_->mutex_);
        budget_->reclaimers_.erase(entry_);
    }
    budget_.reset();
}
