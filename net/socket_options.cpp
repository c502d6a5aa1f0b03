/*
 * Sets a TCP connection to send small writes without delay and to detect dead peers.
 */
#include "socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

bool setIntOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

void applyConnectionSettings(int fd)
{
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // An idle peer that stops answering is dropped after about 15 + 9 x 15 = 150 s.
    if (setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15) &&
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15))
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}
