#include "socket_options.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

bool setIntOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, NativeSocket fd)
{
    std::error_code error;
    socket.assign(protocol, fd, error);
    if (error) {
        ::close(fd);
        return error;
    }
    // Asio's own sends would wait in poll on a socket it does not know to be
    // non-blocking.
    socket.non_blocking(true, error);
    if (error) {
        std::error_code ignored;
        socket.close(ignored);
    }
    return error;
}

void applyConnectionSettings(NativeSocket fd)
{
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15) &&
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15))
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

std::error_code openSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol)
{
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return std::error_code(errno, std::system_category());
    return adoptSocket(socket, protocol, fd);
}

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
