#include "relay_loops.hpp"

#include "loop_set.hpp"
#include "open_file_limit.hpp"
#include "usable_cores.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <optional>
#include <thread>

namespace {

// Each bulk loop holds three descriptors (its epoll, eventfd and timerfd) for
// as long as it runs; a loop per this many of the open-file limit keeps them
// to a twentieth of it, so under a tight limit descriptors go to tunnels.
constexpr std::uint64_t limitPerBulkLoop = 64;

// One per core that the process may run on, beside the home loop; no more than
// would each keep a pipe, nor than the open-file limit has room for.
unsigned defaultBulkLoops()
{
    std::size_t loops = std::clamp<std::size_t>(usableCores(), 2, defaultPipePoolLimit + 1) - 1;
    if (const std::uint64_t limit = openFileLimit(); limit != 0)
        loops = std::min<std::size_t>(loops, limit / limitPerBulkLoop);
    return static_cast<unsigned>(loops);
}

}  // namespace

RelayLoop::RelayLoop(LoopSet& owner, asio::any_io_executor loopExecutor, std::size_t pipeLimit)
    : set(owner), executor(std::move(loopExecutor)), pipes(pipeLimit, defaultPipeSize)
{
}

LoopSet::LoopSet(const asio::any_io_executor& home, std::size_t homePipes)
{
    loops.push_back(std::make_unique<RelayLoop>(*this, home, homePipes));
}

RelayLoop* LoopSet::nextBulkLoop()
{
    if (!bulkRunning)
        return nullptr;
    return loops[1 + next++ % (loops.size() - 1)].get();
}

// An event loop on a thread that owns it: tunnels still on it when it stops
// end there.
struct RelayLoops::Thread {
    Thread()
    {
        std::promise<asio::io_context::executor_type> started;
        thread = std::thread([&started] {
            asio::io_context io(1);
            // A timer brings up the loop's readiness machinery, which stays
            // with the io_context: its descriptors open now, not with the
            // first tunnel that moves here.
            const asio::steady_timer opensTheLoopsDescriptors(io);
            const auto work = asio::make_work_guard(io);
            started.set_value(io.get_executor());
            io.run();
        });
        executor = started.get_future().get();
    }

    // Tunnels still queued to arrive are let go with the loop, not run.
    void stop() const { executor->context().stop(); }

    std::optional<asio::io_context::executor_type> executor;
    std::thread thread;
};

RelayLoops::RelayLoops(const asio::any_io_executor& home) : RelayLoops(home, defaultBulkLoops()) {}

// The bulk loops share what one loop's pipes may pin; the home loop takes
// none while they run, as tunnels leave it before their first pipe.
RelayLoops::RelayLoops(const asio::any_io_executor& home, unsigned bulkLoops)
    : loops_(std::make_shared<LoopSet>(home, bulkLoops > 0 ? 0 : defaultPipePoolLimit))
{
    for (unsigned i = 0; i < bulkLoops; ++i) {
        threads_.push_back(std::make_unique<Thread>());
        loops_->loops.push_back(std::make_unique<RelayLoop>(
            *loops_, *threads_.back()->executor, std::max<std::size_t>(defaultPipePoolLimit / bulkLoops, 1)));
    }
    loops_->bulkRunning = bulkLoops > 0;
}

RelayLoops::~RelayLoops()
{
    loops_->bulkRunning = false;
    for (auto& thread : threads_)
        thread->stop();
    for (auto& thread : threads_)
        thread->thread.join();
}

std::size_t RelayLoops::movedToBulk() const
{
    return loops_->movedToBulk;
}

std::size_t RelayLoops::movedHome() const
{
    return loops_->movedHome;
}
