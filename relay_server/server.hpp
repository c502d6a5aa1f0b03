#pragma once

#include "relay_loops.hpp"
#include "request.hpp"
#include "routes.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

inline constexpr std::size_t defaultMaxConnections = 4096;

struct RelayConfig {
    Routes routes;
    // Connections from tunnel clients open at once; each relayed one holds a
    // second descriptor towards its branch.
    std::size_t maxConnections = defaultMaxConnections;
    std::chrono::milliseconds requestTimeout = defaultRequestTimeout;
};

// Accepts until accepting fails for good (see acceptConnections). Each connection brings a tunnel request; a known
// identifier is relayed both ways to its branch with the client's own relay,
// anything else is closed with one line. Above the connection limit a new
// connection is closed at once. Runs on the first loop of `loops`, and serves
// each connection on the serving loop that serves the fewest.
asio::awaitable<void> serveRelay(asio::ip::tcp::acceptor listener, RelayConfig config, RelayLoops& loops);
