#include "completion.hpp"
#include "dial.hpp"

#include <cerrno>
#include <sys/socket.h>

asio::awaitable<std::error_code> connectSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint)
{
    // Asio's connect polls the socket once more before it asks for the
    // result; the wait for writability already says the attempt is over.
    const int fd = socket.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
        co_return std::error_code{};
    int error = errno;
    if (error == EINPROGRESS) {
        auto [waitError] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, noThrow);
        if (waitError)
            co_return waitError;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
    }
    co_return std::error_code(error, std::system_category());
}
