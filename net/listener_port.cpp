#include "listener.hpp"

#include "completion.hpp"
#include "net_error.hpp"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <memory>
#include <optional>

// The client's listener: 127.0.0.1 and a port checked before any socket. And
// the accept loops' pause and hand-over, the same on every system.

std::string bindAddress(std::int32_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

Listener openListener(const asio::any_io_executor& executor, std::int32_t port)
{
    if (port < 0 || port > 65535) {
        Listener result;
        result.error = describeError("listen", "address " + std::to_string(port) + ": invalid port");
        return result;
    }
    return openListener(
        executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)), false);
}

asio::awaitable<void> AcceptBackoff::pause()
{
    timer_.expires_after(next_);
    co_await timer_.async_wait(noThrow);
    next_ = std::min(next_ * 2, maxAcceptBackoff);
}

asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor listener, ConnectionHandler handler, LoopPicker pick)
{
    // Shared with the connections on their way, which may outlive the loop.
    const auto handOn = std::make_shared<const ConnectionHandler>(std::move(handler));
    // A connection kept on the accept loop is handed on at once; others go
    // as a plain handler rather than a coroutine: the accept loop's thread
    // allocates once, and the serving loop's thread frees it.
    IncomingHandler carry = [handOn](IncomingConnection incoming) {
        const asio::any_io_executor loop = incoming.loop();
        asio::dispatch(loop, [handOn, incoming = std::move(incoming)]() mutable {
            if (std::optional<asio::ip::tcp::socket> conn = incoming.open())
                (*handOn)(std::move(*conn), std::move(incoming.slot()));
        });
    };
    co_await acceptIncoming(std::move(listener), std::move(carry), std::move(pick));
}
