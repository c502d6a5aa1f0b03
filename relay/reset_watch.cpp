/*
 * Polls a woken socket to tell failure from urgent data.
 */
#include "reset_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

ErrorWake whatWoke(int fd)
{
    // Requests no events, since poll reports errors and hang-ups regardless.
    pollfd state{fd, 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)))
        return ErrorWake::reset;
    char urgent = 0;
    ::recv(fd, &urgent, 1, MSG_OOB);
    return ErrorWake::urgent;
}
