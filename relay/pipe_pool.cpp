#include "pipe_pool.hpp"

#include "usable_cores.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The largest size up to `wanted` the kernel grants, or the pipe's own size.
// Unprivileged, it refuses sizes past /proc/sys/fs/pipe-max-size, and any
// growth once the user's pipes hold pipe-user-pages-soft pages; past that,
// new pipes start at one or two pages. Bulk then takes more, smaller moves.
int enlarge(int fd, std::size_t wanted)
{
    const int current = ::fcntl(fd, F_GETPIPE_SZ);
    for (std::size_t size = wanted; current > 0 && size > static_cast<std::size_t>(current); size /= 2) {
        const int granted = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
        if (granted > 0)
            return granted;
    }
    return current;
}

}  // namespace

PipePool::SpliceSizes spliceSizes(std::size_t cores, std::size_t capacity)
{
    if (cores <= 2)
        return {capacity, capacity};
    return {std::min(spliceInMost, capacity), std::min(spliceOutMost, capacity)};
}

PipePool::PipePool(std::size_t limit, std::size_t pipeSize) : limit_(limit), pipeSize_(pipeSize), cores_(usableCores())
{
}

PipePool::~PipePool()
{
    for (Pipe pipe : idle_)
        close(pipe);
}

bool PipePool::take(Pipe& pipe)
{
    if (!idle_.empty()) {
        pipe = idle_.back();
        idle_.pop_back();
        return true;
    }
    if (open_ >= limit_)
        return false;
    if (budget_ && !budget_->tryTake(2, DescriptorBudget::Use::spare))
        return false;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (budget_)
            budget_->giveBack(2);
        return false;
    }
    const int capacity = enlarge(fds[1], pipeSize_);
    if (capacity <= 0) {
        close({fds[0], fds[1]});
        return false;
    }
    const auto bytes = static_cast<std::size_t>(capacity);
    pipe = {fds[0], fds[1], bytes, spliceSizes(cores_, bytes)};
    ++open_;
    return true;
}

void PipePool::giveBack(Pipe pipe)
{
    if (open_ > limit_ || (budget_ && budget_->someoneWaits()))
        discard(pipe);
    else
        idle_.push_back(pipe);
}

void PipePool::discard(Pipe pipe)
{
    close(pipe);
    --open_;
}

void PipePool::release()
{
    if (--users_ > 0)
        return;
    closeIdle();
    if (open_ == 0) {
        reclaimer_.reset();
        budget_.reset();
    }
}

void PipePool::closeIdle()
{
    for (Pipe pipe : idle_)
        discard(pipe);
    idle_.clear();
}

void PipePool::chargeTo(const std::shared_ptr<DescriptorBudget>& budget, const asio::any_io_executor& loop)
{
    if (!budget || budget == budget_ || open_ > 0)
        return;
    budget_ = budget;
    // Runs on the thread of whoever waits; the pool is this thread's. Once
    // the reclaimer is reset no call comes, and a call already posted finds
    // the pool still there, as the loop ends before its thread does.
    reclaimer_ = budget->onShortage([this, loop] { asio::post(loop, [this] { closeIdle(); }); });
}

void PipePool::setLimit(std::size_t limit)
{
    limit_ = limit;
    while (open_ > limit_ && !idle_.empty()) {
        discard(idle_.back());
        idle_.pop_back();
    }
}

void PipePool::close(Pipe pipe)
{
    ::close(pipe.readFd);
    ::close(pipe.writeFd);
    if (budget_)
        budget_->giveBack(2);
}

bool PipeLease::take()
{
    PipePool::Pipe pipe;
    if (!held() && pool_.take(pipe))
        pipe_ = pipe;
    return held();
}

void PipeLease::giveBack()
{
    if (!held())
        return;
    if (bytes == 0)
        pool_.giveBack(pipe_);
    else
        pool_.discard(pipe_);
    pipe_ = {};
    bytes = 0;
}
