#include "output.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

namespace {

// One thread, so lines leave in the order they were handed over. Never
// destroyed: the exit of the process must not wait for a write that blocks on
// a pipe nobody reads.
asio::thread_pool& writerThread()
{
    static asio::thread_pool* const writer = new asio::thread_pool(1);
    return *writer;
}

asio::awaitable<void> writeLine(std::string line)
{
    writeAll(STDOUT_FILENO, line);
    co_return;
}

}  // namespace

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

void printLine(std::initializer_list<std::string_view> items)
{
    writeAll(STDOUT_FILENO, joinLine(items));
}

asio::awaitable<void> printJoinedLine(std::string line)
{
    co_await asio::co_spawn(writerThread(), writeLine(std::move(line)), asio::use_awaitable);
}
