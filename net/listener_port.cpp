#include "listener.hpp"

#include "completion.hpp"
#include "net_error.hpp"

#include <algorithm>

// The client's listener: 127.0.0.1 and a port checked before any socket. And
// the accept loops' pause, the same on every system.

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
