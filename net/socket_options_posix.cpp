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

// Asio cannot know that a descriptor it is given is non-blocking and has no
// duplicate, so it would set the mode once more, and take the descriptor out
// of its epoll set before closing it: a system call each per socket. Telling
// it reaches into its socket state; a member pointer named through a derived
// class is the sanctioned way to a protected member.
struct SocketState : asio::ip::tcp::socket {
    static void markOwnedNonBlocking(asio::ip::tcp::socket& socket)
    {
        namespace ops = asio::detail::socket_ops;
        auto& state = (socket.*&SocketState::impl_).get_implementation().state_;
        state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
    }
};

}  // namespace

std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, NativeSocket fd)
{
    std::error_code error;
    socket.assign(protocol, fd, error);
    if (!error)
        SocketState::markOwnedNonBlocking(socket);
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
    const std::error_code error = adoptSocket(socket, protocol, fd);
    if (error)
        ::close(fd);
    return error;
}
