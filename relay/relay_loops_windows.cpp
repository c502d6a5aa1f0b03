#include "relay_loops.hpp"

// Tunnels stay on the home loop here: no further loop runs.
struct LoopSet {};

struct RelayLoops::Thread {};

RelayLoops::RelayLoops(const asio::any_io_executor& home) : RelayLoops(home, 0) {}

RelayLoops::RelayLoops(const asio::any_io_executor&, unsigned) : loops_(std::make_shared<LoopSet>()) {}

RelayLoops::~RelayLoops() = default;

std::size_t RelayLoops::movedToBulk() const
{
    return 0;
}

std::size_t RelayLoops::movedHome() const
{
    return 0;
}
