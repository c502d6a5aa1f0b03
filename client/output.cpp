/*
 * Builds a line in memory first, then writes it out, repeating until the kernel has taken every
 * byte or a write fails.
 */
#include "output.hpp"

#include <cerrno>
#include <unistd.h>

std::string joinLine(std::initializer_list<std::string_view> items)
{
    std::string line;
    for (std::string_view item : items) {
        if (!line.empty())
            line += ' ';
        line += item;
    }
    line += '\n';
    return line;
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // Interrupted before any byte went out, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void printLine(std::initializer_list<std::string_view> items)
{
    writeAll(STDOUT_FILENO, joinLine(items));
}
