#include "direction.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A short move can also mean the pipe ran out of slots first (every packet's
// bytes take one, ~1.4 KB off a network card); readiness would then not come
// again for the bytes left behind.
int unread(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

}  // namespace

Step Direction::receive(char* buffer, std::size_t size)
{
    const ssize_t received = ::recv(from.native_handle(), buffer, size, 0);
    if (received < 0 && wouldBlock(errno))
        return Step::blocked;
    if (received <= 0) {
        endedInOrder = received == 0;
        return Step::ended;
    }
    const auto got = static_cast<std::size_t>(received);
    held.lastChunk = got;
    // A stream socket hands over all it holds, up to what was asked.
    drained = got < size;
    const ssize_t sent = ::send(to.native_handle(), buffer, got, MSG_NOSIGNAL);
    if (sent < 0 && !wouldBlock(errno))
        return Step::ended;
    const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (taken < got) {
        held.size = got - taken;
        held.offset = 0;
        held.rest = std::make_unique_for_overwrite<char[]>(held.size);
        std::memcpy(held.rest.get(), buffer + taken, held.size);
    }
    return Step::done;
}

Step Direction::spliceIn(char* buffer, std::size_t size)
{
    const std::size_t most = pipe.pipe().splice.in;
    const ssize_t received =
        ::splice(from.native_handle(), nullptr, pipe.pipe().writeFd, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (received > 0) {
        pipe.bytes = static_cast<std::size_t>(received);
        held.lastChunk = pipe.bytes;
        drained = pipe.bytes < most && unread(from.native_handle()) == 0;
        return Step::done;
    }
    // Splice stops short of urgent data for good: it says "try again" while
    // the socket stays readable, or 0 once the peer's FIN is in, though
    // bytes follow the urgent one. A plain read steps over it and tells the
    // end of the stream from the mark.
    if (received == 0 || wouldBlock(errno)) {
        pipe.giveBack();
        return receive(buffer, size);
    }
    return Step::ended;
}

Step Direction::flush()
{
    while (pipe.bytes > 0) {
        const ssize_t sent = ::splice(pipe.pipe().readFd, nullptr, to.native_handle(), nullptr,
                                      std::min(pipe.bytes, pipe.pipe().splice.out), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (sent > 0)
            pipe.bytes -= static_cast<std::size_t>(sent);
        else if (sent < 0 && wouldBlock(errno))
            return Step::blocked;
        else
            return Step::ended;
    }
    pipe.giveBack();
    while (held.offset < held.size) {
        const ssize_t sent =
            ::send(to.native_handle(), held.rest.get() + held.offset, held.size - held.offset, MSG_NOSIGNAL);
        if (sent > 0)
            held.offset += static_cast<std::size_t>(sent);
        else if (sent < 0 && wouldBlock(errno))
            return Step::blocked;
        else
            return Step::ended;
    }
    if (held.rest) {
        held.rest.reset();
        held.offset = held.size = 0;
    }
    return Step::done;
}

void Direction::drop()
{
    pipe.giveBack();
    held.rest.reset();
    held.offset = held.size = 0;
}
