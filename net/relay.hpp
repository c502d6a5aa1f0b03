#pragma once

#include <asio/ip/tcp.hpp>
#include <functional>

inline constexpr std::size_t copyBufferSize = 32768;

// Copies both ways until the first direction ends, then closes conn2 (the
// server) and conn1 (the local application) and calls onEnd. Takes both
// connections and returns at once; the copies run on the sockets' executor.
void relay(asio::ip::tcp::socket conn1, asio::ip::tcp::socket conn2, std::function<void()> onEnd = {});
