#include "listener.hpp"

#include "completion.hpp"
#include "net_error.hpp"
#include "output.hpp"
#include "socket_options.hpp"

#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>
#include <windows.h>
#include <winsock2.h>

using asio::ip::tcp;

AcceptStep acceptStepAfter(int error)
{
    switch (error) {
    // Reset while it waited in the backlog: the next connection may be fine.
    case WSAECONNRESET:
    case WSAECONNABORTED: return AcceptStep::retryAtOnce;
    // The listener itself is broken, or closed under the loop, which cancels
    // its accept: no retry can mend it.
    case ERROR_OPERATION_ABORTED:
    case WSAENOTSOCK:
    case WSAEINVAL: return AcceptStep::end;
    // Out of resources, or unknown: retrying at once would spin.
    default: return AcceptStep::pauseAndRetry;
    }
}

Listener openListener(const asio::any_io_executor& executor, const tcp::endpoint& address, bool reuseAddress)
{
    Listener result;
    auto fail = [&](const char* step, const std::error_code& error) {
        result.error = describeError("listen", formatEndpoint(address), systemCause(step, error));
        return std::move(result);
    };
    // Opened, bound and listening step by step: the acceptor's all-in-one
    // constructor would allow address reuse, which on Windows lets another
    // socket take over the port.
    tcp::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(address.protocol(), error);
    if (error)
        return fail("socket", error);
    keepFromChildren(acceptor.native_handle());
    if (reuseAddress)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(address, error);
    if (error)
        return fail("bind", error);
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return fail("listen", error);
    result.acceptor.emplace(std::move(acceptor));
    return result;
}

IncomingConnection::~IncomingConnection() = default;

std::optional<tcp::socket> IncomingConnection::open()
{
    return std::exchange(socket_, std::nullopt);
}

asio::awaitable<void> acceptIncoming(tcp::acceptor listener, IncomingHandler handOn, LoopPicker pick)
{
    auto executor = co_await asio::this_coro::executor;
    std::error_code ignored;
    const std::string address = formatEndpoint(listener.local_endpoint(ignored));
    AcceptBackoff backoff(executor);
    for (;;) {
        // The completion port does not tell whether others are waiting.
        ServingPlace serving = pick ? pick(true) : ServingPlace{executor, {}};
        auto [error, conn] = co_await listener.async_accept(serving.loop, noThrow);
        if (error) {
            const AcceptStep step = acceptStepAfter(error.value());
            if (step == AcceptStep::retryAtOnce)
                continue;
            co_await asyncPrintLine("Error accepting connection:",
                                    describeError("accept", address, systemCause("accept", error)));
            if (step == AcceptStep::end)
                co_return;
            co_await backoff.pause();
            continue;
        }
        // The completion port gives no sign of an empty queue: a success ends
        // the shortage.
        backoff.reset();
        keepFromChildren(conn.native_handle());
        applyConnectionSettings(conn.native_handle());
        // Winsock reports a lack of descriptors as an accept failure, which
        // the pause handles: no count of descriptors is kept.
        handOn(IncomingConnection(std::move(serving), ConnectionSlot(), std::move(conn)));
    }
}
