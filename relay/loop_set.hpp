#pragma once

#include "pipe_pool.hpp"
#include "relay.hpp"

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

// Stands between each wait of a relay and its handler: given the kind of wait
// and its outcome, returns the outcome the relay sees. Tests set it to fail a
// wait as the event machinery might.
using WaitOutcome = std::function<std::error_code(asio::ip::tcp::socket::wait_type, std::error_code)>;

struct LoopSet;

// One event loop and what the relays on it share. Used on its own thread only,
// but for the executor.
struct RelayLoop {
    RelayLoop(LoopSet& set, asio::any_io_executor executor, bool serves, std::size_t pipes);

    LoopSet& set;
    const asio::any_io_executor executor;
    // A serving loop sets tunnels up and relays the interactive ones; the
    // others take bulk.
    const bool serves;
    // Tunnels handed to this serving loop and not yet ended, wherever they
    // run now.
    std::atomic<std::size_t> tunnels = 0;
    // Every chunk passes through here on its way, so an idle tunnel holds no
    // buffer.
    std::array<char, copyBufferSize> buffer{};
    PipePool pipes;
    // Chunks from this size on move through pipes and mark a tunnel as moving
    // bulk; smaller ones are cheaper to copy. Tests lower it.
    std::size_t bulkChunk = 8192;
    WaitOutcome waitOutcome;  // tests only
};

// The serving loops and the bulk loops, shared by the relays on them: a relay
// holds its loop, and with it the set, for as long as it lives.
struct LoopSet : std::enable_shared_from_this<LoopSet> {
    // The caller's loop, which accepts, is the first serving loop.
    RelayLoop& home() { return *loops.front(); }
    // The serving loop whose executor this is; the first one for any other.
    RelayLoop& servingLoopOf(const asio::any_io_executor& executor);
    // The first loop, if it may keep the tunnel, while it serves no more than
    // homeKeeps tunnels; else the serving loop with the fewest, the first
    // among equals.
    RelayLoop& leastLoadedServingLoop(bool homeMayKeep);
    static constexpr std::size_t homeKeeps = 1;
    // The next bulk loop in turn, or none once they have stopped.
    RelayLoop* nextBulkLoop();
    std::shared_ptr<RelayLoop> share(RelayLoop& loop) { return {shared_from_this(), &loop}; }

    std::vector<std::unique_ptr<RelayLoop>> loops;  // the serving loops first
    std::size_t serving = 0;
    std::atomic<bool> bulkRunning = false;
    // Once the loops' threads are gone, what would be posted to a loop runs
    // where it is: nothing else runs any more.
    std::atomic<bool> stopped = false;
    std::atomic<std::size_t> nextBulk = 0;
    std::atomic<std::size_t> movedToBulk = 0;
    std::atomic<std::size_t> movedHome = 0;
};
