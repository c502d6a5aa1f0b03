#include "relay_loops.hpp"

#include "loop_set.hpp"
#include "open_file_limit.hpp"
#include "usable_cores.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <limits>
#include <thread>

namespace {

// Each loop beside the caller's holds three descriptors (its epoll, eventfd
// and timerfd) for as long as it runs; a loop per this many of the open-file
// limit keeps them to a twentieth of it, so under a tight limit descriptors go
// to tunnels.
constexpr std::uint64_t limitPerLoop = 64;

}  // namespace

// A serving loop per core, the caller's among them, and a bulk loop per
// further core, at least one: no more bulk loops than would each keep a pipe,
// and no more loops than the open-file limit has room for, which goes to bulk
// loops first, then half and half.
LoopCounts loopCountsFor(std::size_t cores, std::uint64_t openFileLimit)
{
    cores = std::max<std::size_t>(cores, 1);
    std::size_t room = std::numeric_limits<std::size_t>::max();
    if (openFileLimit != 0)
        room = static_cast<std::size_t>(openFileLimit / limitPerLoop);
    const std::size_t bulk = std::min({std::max<std::size_t>(cores, 2) - 1, defaultPipePoolLimit, room - room / 2});
    const std::size_t serving = 1 + std::min(cores - 1, room - bulk);
    return {static_cast<unsigned>(serving), static_cast<unsigned>(bulk)};
}

LoopCounts defaultLoopCounts()
{
    return loopCountsFor(usableCores(), openFileLimit());
}

unsigned heapsFor(std::size_t cores)
{
    return static_cast<unsigned>(std::max<std::size_t>(cores / 4, 1));
}

RelayLoop::RelayLoop(LoopSet& owner, asio::any_io_executor loopExecutor, bool servingLoop, std::size_t pipeLimit)
    : set(owner), executor(std::move(loopExecutor)), serves(servingLoop), pipes(pipeLimit, defaultPipeSize)
{
}

RelayLoop& LoopSet::servingLoopOf(const asio::any_io_executor& executor)
{
    for (std::size_t i = 0; i < serving; ++i)
        if (loops[i]->executor == executor)
            return *loops[i];
    return home();
}

RelayLoop& LoopSet::leastLoadedServingLoop(bool homeMayKeep)
{
    // A tunnel that comes while the accepting loop's last one is still
    // ending stays there too, with no thread to wake.
    if (homeMayKeep && home().tunnels <= homeKeeps)
        return home();
    RelayLoop* least = loops.front().get();
    for (std::size_t i = 1; i < serving; ++i)
        if (loops[i]->tunnels < least->tunnels)
            least = loops[i].get();
    return *least;
}

RelayLoop* LoopSet::nextBulkLoop()
{
    if (!bulkRunning || loops.size() == serving)
        return nullptr;
    return loops[serving + nextBulk++ % (loops.size() - serving)].get();
}

// An event loop and the thread that runs it. The loop outlives the thread,
// so that a loop posting to another as it stops never finds it gone.
struct RelayLoops::Thread {
    Thread()
    {
        // A timer brings up the loop's readiness machinery, which stays with
        // the io_context: its descriptors open now, not with the first tunnel.
        const asio::steady_timer opensTheLoopsDescriptors(io);
        thread = std::thread([this] { io.run(); });
    }

    // Tunnels still queued to arrive are let go with the loop, not run.
    void stop() { io.stop(); }

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
};

RelayLoops::RelayLoops(const asio::any_io_executor& home) : RelayLoops(home, defaultLoopCounts()) {}

RelayLoops::RelayLoops(const asio::any_io_executor& home, unsigned bulkLoops) : RelayLoops(home, {1, bulkLoops}) {}

// The pipes go to the loops that move bulk: the bulk loops where they run, as
// tunnels leave a serving loop before their first pipe, else the serving
// loops.
RelayLoops::RelayLoops(const asio::any_io_executor& home, LoopCounts counts) : loops_(std::make_shared<LoopSet>())
{
    const unsigned serving = std::max(counts.serving, 1u);
    const std::size_t servingPipes = counts.bulk > 0 ? 0 : std::max<std::size_t>(defaultPipePoolLimit / serving, 1);
    const std::size_t bulkPipes = std::max<std::size_t>(defaultPipePoolLimit / std::max(counts.bulk, 1u), 1);
    for (unsigned i = 0; i < serving + counts.bulk; ++i) {
        asio::any_io_executor executor = home;
        if (i > 0) {
            threads_.push_back(std::make_unique<Thread>());
            executor = threads_.back()->io.get_executor();
        }
        const bool serves = i < serving;
        loops_->loops.push_back(
            std::make_unique<RelayLoop>(*loops_, std::move(executor), serves, serves ? servingPipes : bulkPipes));
    }
    loops_->serving = serving;
    loops_->bulkRunning = counts.bulk > 0;
}

// Every thread ends before any loop goes: letting a loop go lets go of the
// tunnels on it, whose ends then run where they are.
RelayLoops::~RelayLoops()
{
    loops_->bulkRunning = false;
    for (auto& thread : threads_)
        thread->stop();
    for (auto& thread : threads_)
        thread->thread.join();
    loops_->stopped = true;
    threads_.clear();
}

// The first loop, which also accepts, wins ties: where tunnels come one at a
// time, a tunnel is served where it was accepted.
ServingPlace RelayLoops::nextServingLoop(bool cameAlone)
{
    RelayLoop& loop = loops_->leastLoadedServingLoop(cameAlone);
    ++loop.tunnels;
    std::shared_ptr<RelayLoop> place(&loop, [set = loops_](RelayLoop* counted) { --counted->tunnels; });
    return {loop.executor, std::move(place)};
}

std::size_t RelayLoops::movedToBulk() const
{
    return loops_->movedToBulk;
}

std::size_t RelayLoops::movedHome() const
{
    return loops_->movedHome;
}
