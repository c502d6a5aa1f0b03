#include "socket_options.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool setIntOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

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
    std::error_code error;
    socket.assign(protocol, fd, error);
    if (error)
        ::close(fd);
    return error;
}
