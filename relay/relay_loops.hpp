#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

struct LoopSet;

// The event loops that relays run on. The home loop is the caller's: it
// accepts, dials and prints, and every tunnel starts on it. Where the relay
// can move tunnels, one further loop per core, each on a thread of its own,
// takes the tunnels that move bulk, so that round trips of interactive ones
// never wait behind a bulk move; a tunnel whose traffic turns interactive
// comes home again.
//
// Create it before the first tunnel and destroy it on the home loop's thread,
// or once that loop has stopped, and before the home loop's io_context.
class RelayLoops {
public:
    // As many bulk loops as the process has further cores, at least one, and
    // as the open-file limit has room for: none under a limit below 64.
    explicit RelayLoops(const asio::any_io_executor& home);
    RelayLoops(const asio::any_io_executor& home, unsigned bulkLoops);
    ~RelayLoops();
    RelayLoops(const RelayLoops&) = delete;
    RelayLoops& operator=(const RelayLoops&) = delete;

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
