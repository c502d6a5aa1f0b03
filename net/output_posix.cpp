#include "output.hpp"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

bool writeStandardOutputNow(std::string_view bytes)
{
    // A write of at most PIPE_BUF bytes finds room once standard output polls
    // writable: a pipe then has a free page, files are always writable, and a
    // terminal or socket that polls writable has room for a line.
    if (bytes.size() > PIPE_BUF)
        return false;
    pollfd state{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&state, 1, 0) != 1 || (state.revents & POLLOUT) == 0)
        return false;
    writeAll(STDOUT_FILENO, bytes);
    return true;
}
