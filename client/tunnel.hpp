#pragma once

#include "dial.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>

inline constexpr std::size_t copyBufferSize = 32768;

// One tunnel: dials the relay server, sends "CONN" and the identifier, then
// relays until either direction ends. Owns localConn; both connections are
// closed on every way out.
asio::awaitable<void> handleConnection(asio::ip::tcp::socket localConn, std::string cabangID,
                                       ServerAddress server = serverAddress);

// Copies both ways until the first direction ends, then closes conn2 (the
// server) and conn1 (the local application) and calls onEnd. Takes both
// connections and returns at once; the copies run on the sockets' executor.
void relay(asio::ip::tcp::socket conn1, asio::ip::tcp::socket conn2, std::function<void()> onEnd = {});
