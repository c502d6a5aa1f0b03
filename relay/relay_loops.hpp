#pragma once

#include "connection_slot.hpp"

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct LoopSet;

struct LoopCounts {
    unsigned serving = 1;  // the caller's loop among them
    unsigned bulk = 0;
};

// A serving loop per core, a bulk loop per further core (at least one, at
// most 16), as far as the open-file limit (0: none) has room for them: under a
// limit below 64 only the caller's loop, under one below 128 one bulk loop
// beside it.
LoopCounts loopCountsFor(std::size_t cores, std::uint64_t openFileLimit);
// For the cores this process may run on and its open-file limit now.
LoopCounts defaultLoopCounts();

// The heaps (malloc arenas) for the threads of the loops to share: one per
// four cores. A tunnel that moves to another loop frees there what it took
// on the first; with few heaps the next tunnel on either thread reuses it.
// With many cores, loops that share one heap wait for its lock.
unsigned heapsFor(std::size_t cores);

// The event loops that relays run on. The serving loops set tunnels up
// (dial, request, lines) and relay them; the first is the caller's, which
// also accepts and hands each new connection to the serving loop that serves
// the fewest tunnels. Where the relay can move tunnels, the bulk loops, each on a thread of
// its own, take the tunnels that move bulk, so that round trips of
// interactive ones never wait behind a bulk move; a tunnel whose traffic
// turns interactive comes home again, to the serving loop it started on.
//
// Create it before the first tunnel and destroy it on the first loop's
// thread, or once that loop has stopped, and before that loop's io_context.
class RelayLoops {
public:
    explicit RelayLoops(const asio::any_io_executor& home);
    RelayLoops(const asio::any_io_executor& home, LoopCounts counts);
    // The caller's loop alone serves.
    RelayLoops(const asio::any_io_executor& home, unsigned bulkLoops);
    ~RelayLoops();
    RelayLoops(const RelayLoops&) = delete;
    RelayLoops& operator=(const RelayLoops&) = delete;

    // The loop that the next new tunnel is to be set up and served on, and its
    // place there, to be held with the tunnel's slot until it ends: the first
    // loop for a tunnel that came alone while that serves at most one other,
    // else the one serving fewest. Called by one thread at a time.
    ServingPlace nextServingLoop(bool cameAlone = true);

    // Moves so far: to a bulk loop, and back home.
    std::size_t movedToBulk() const;
    std::size_t movedHome() const;

    // For the relay and its tests.
    const std::shared_ptr<LoopSet>& loops() const { return loops_; }

private:
    struct Thread;
    std::shared_ptr<LoopSet> loops_;
    std::vector<std::unique_ptr<Thread>> threads_;
};
