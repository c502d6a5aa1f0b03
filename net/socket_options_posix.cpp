/*
 * Creates TCP sockets with Linux calls, hands them to Asio, and sets or queries options on raw
 * descriptors. openSocket passes its new descriptor to adoptSocket, which closes it on failure, so
 * openSocket has nothing to clean up. No state is kept between calls.
 */
#include "socket_options.hpp"

#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
        // A separate code keeps the first error for the caller.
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

bool holdsUnacknowledged(NativeSocket fd)
{
    int queued = 0;
    // SIOCOUTQ counts bytes still unsent as well as those sent but unacknowledged; a failed query
    // gives false.
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

std::error_code openSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol)
{
    // Set at creation, the flags leave no gap for another thread's fork and exec.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return std::error_code(errno, std::system_category());
    return adoptSocket(socket, protocol, fd);
}
