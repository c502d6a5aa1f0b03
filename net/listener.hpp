#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// "127.0.0.1:<port>", as used to listen and in the messages.
std::string bindAddress(std::int32_t port);

struct Listener {
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::string error;  // the error description when the listener could not be opened
};

// IPv4 loopback only, no address reuse, close-on-exec, the system's maximum
// backlog.
Listener openListener(const asio::any_io_executor& executor, std::int32_t port);

// The same on any address of either family. Address reuse lets a restarted
// server bind while connections of its predecessor linger in TIME_WAIT.
Listener openListener(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& address, bool reuseAddress);

// Pauses after accept failures that mean the process or system is out of
// resources, so such a failure cannot spin a core or flood the output.
inline constexpr std::chrono::milliseconds firstAcceptBackoff{5};
inline constexpr std::chrono::milliseconds maxAcceptBackoff{1000};

// Takes each accepted connection, its TCP settings applied; it must not block.
using ConnectionHandler = std::function<void(asio::ip::tcp::socket)>;

// Accepts for ever, with the pause above after a lack of resources, and
// skips connections that were reset while they waited in the backlog.
asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor listener, ConnectionHandler handler);

// Raises the soft limit of open files to the hard one: every connection costs
// a descriptor. Returns the soft limit in force afterwards.
std::uint64_t raiseOpenFileLimit();
