#pragma once

#include "connection_slot.hpp"
#include "dial.hpp"
#include "relay_loops.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

// The relay server every tunnel connects to; the host is fixed at build time.
extern const ServerAddress serverAddress;

// One tunnel: dials the relay server, sends "CONN" and the identifier, then
// relays until either direction ends. Runs on the serving loop of `loops`
// that localConn uses. Owns localConn and its slot: both connections are
// closed, and then the slot given back, on every way out. With lookedUp, the
// server's name was looked up ahead for this tunnel.
asio::awaitable<void> handleConnection(asio::ip::tcp::socket localConn, ConnectionSlot slot, std::string cabangID,
                                       RelayLoops& loops, ServerAddress server = serverAddress,
                                       std::optional<Resolved> lookedUp = std::nullopt);

// Accepts, starting one tunnel per connection on the serving loop of `loops`
// that serves the fewest (the first of them runs this), until accepting fails
// for good (see acceptConnections). The server address is a parameter so that
// tests can point the tunnels at a stand-in relay.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor listener, std::string cabangID, RelayLoops& loops,
                                 ServerAddress server = serverAddress);
