#pragma once

#include "connection_slot.hpp"

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>

class RelayLoops;

inline constexpr std::size_t copyBufferSize = 32768;

// Copies both ways until the first direction ends, then closes conn2 (the
// server) and conn1 (the local application), gives back their slot and calls
// onEnd. After an orderly end, a connection that holds unread bytes is closed
// in two steps (linger.hpp), and the slot and onEnd wait for that close.
// Called on a serving loop of `loops` (RelayLoops::nextServingLoop), whose
// executor the sockets use: the tunnel's home. Takes both connections and
// returns at once. The tunnel may run on another of the loops meanwhile, but
// onEnd runs, and is let go, on its home loop.
void relay(RelayLoops& loops, asio::ip::tcp::socket conn1, asio::ip::tcp::socket conn2, ConnectionSlot slot = {},
           std::function<void()> onEnd = {});
