#include "output.hpp"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A launcher may hand over a non-blocking pipe: full is not broken,
        // the rest waits for room as it would on a blocking one.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR)
                return;
            continue;
        }
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

bool writeStandardOutputNow(std::string_view bytes)
{
    // Only where a line cannot block: a regular file, or a pipe that polls
    // writable, as it then has a free page and a write of at most PIPE_BUF
    // bytes goes in whole. A terminal or socket that polls writable may have
    // room for less than a line.
    const OutputSink sink = standardOutput();
    if (sink == OutputSink::none)
        return true;
    if (sink == OutputSink::pipe) {
        pollfd state{STDOUT_FILENO, POLLOUT, 0};
        if (bytes.size() > PIPE_BUF || ::poll(&state, 1, 0) != 1 || (state.revents & POLLOUT) == 0)
            return false;
    } else if (sink != OutputSink::file) {
        return false;
    }
    // One attempt: a non-blocking pipe that another writer filled meanwhile
    // refuses the whole line, which then goes to the writer thread.
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    if (n > 0)
        writeAll(STDOUT_FILENO, bytes.substr(static_cast<size_t>(n)));
    return true;
}

OutputSink classifyOutput(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return OutputSink::none;
    if (S_ISREG(status.st_mode))
        return OutputSink::file;
    if (S_ISFIFO(status.st_mode))
        return OutputSink::pipe;
    if (S_ISSOCK(status.st_mode))
        return OutputSink::socket;
    if (::isatty(fd))
        return OutputSink::terminal;
    return OutputSink::other;
}
