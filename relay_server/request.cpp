/*
 * Reads the fixed-size request that opens a tunnel connection and returns its identifier or the
 * reason there is none. Failures come back as text in the result, and the socket is left open for
 * the caller to close.
 */
#include "request.hpp"

#include "completion.hpp"
#include "net_error.hpp"
#include "quote.hpp"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

std::string formatDuration(std::chrono::milliseconds duration)
{
    // 1500 gives "1500 ms", 2000 gives "2 s".
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

asio::awaitable<TunnelRequest> readTunnelRequest(asio::ip::tcp::socket& conn, std::chrono::milliseconds timeout)
{
    using namespace asio::experimental::awaitable_operators;
    // Set once, outside the loop, so a peer sending a byte at a time gains no extra time.
    asio::steady_timer deadline(conn.get_executor(), timeout);
    std::array<char, requestSize> bytes{};
    std::size_t got = 0;
    // Taken now: after a reset the socket no longer knows its peer.
    std::error_code ignored;
    const auto local = conn.local_endpoint(ignored);
    const auto remote = conn.remote_endpoint(ignored);
    const auto progress = [&] { return std::to_string(got) + " of " + std::to_string(requestSize) + " bytes"; };
    while (got < requestSize) {
        // Never more than the request still lacks.
        auto outcome = co_await (conn.async_read_some(asio::buffer(bytes.data() + got, requestSize - got), noThrow) ||
                                 deadline.async_wait(noThrow));
        // Index 1 means the timer finished first; the operator has cancelled the read and waited
        // for it to end, so nothing still writes to bytes.
        if (outcome.index() == 1)
            co_return TunnelRequest{{}, "incomplete after " + formatDuration(timeout) + " (" + progress() + ")"};
        auto [error, n] = std::get<0>(outcome);
        if (error == asio::error::eof)
            co_return TunnelRequest{{}, "connection closed after " + progress()};
        if (error)
            co_return TunnelRequest{{}, describeError("read", local, remote, systemCause("read", error))};
        got += n;
        // Compares only what has come: "CO" passes for now, "GE" fails after two bytes.
        const std::size_t prefixGot = std::min(got, requestPrefix.size());
        const std::string_view prefix(bytes.data(), prefixGot);
        if (prefix != requestPrefix.substr(0, prefixGot))
            co_return TunnelRequest{{}, "expected " + quote(requestPrefix) + ", received " + quote(prefix)};
    }
    // Built with an explicit length, so zero bytes in the identifier are kept.
    co_return TunnelRequest{std::string(bytes.data() + requestPrefix.size(), requestSize - requestPrefix.size()), {}};
}
