#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view requestPrefix = "CONN";
inline constexpr std::size_t requestSize = 20;
inline constexpr std::chrono::milliseconds defaultRequestTimeout{10000};

// The identifier of a tunnel request, or why there is none.
struct TunnelRequest {
    std::string cabangID;  // the 16 identifier bytes, when error is empty
    std::string error;
};

// Reads exactly the 20 request bytes, in as many pieces as they come, so the
// bytes that follow stay in the socket for the relay. Fails as soon as the
// bytes stop matching "CONN", at end of stream, on a read error, or when the
// request is not complete within the timeout.
asio::awaitable<TunnelRequest> readTunnelRequest(asio::ip::tcp::socket& conn, std::chrono::milliseconds timeout);

// "10 s", or "250 ms" when not whole seconds.
std::string formatDuration(std::chrono::milliseconds duration);
