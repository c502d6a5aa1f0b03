#include "output.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Standard output replaced by a pipe of one page that the test reads.
class PipedStdout {
public:
    PipedStdout()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        readEnd_ = ends[0];
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
    }

    ~PipedStdout()
    {
        restore();
        ::close(readEnd_);
    }

    void restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    // What arrives until at least n lines are there or the time runs out.
    std::vector<std::string> readLines(std::size_t n, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < n &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{readEnd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1)
                continue;
            char buffer[512];  // small reads, so the writer refills a half-read pipe
            const ssize_t got = ::read(readEnd_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    int readEnd_ = -1;
    int saved_ = -1;
};

// Lines go out at once while the pipe has room, queue while it is full, and
// wait once the queue is full too; all come out whole and in order.
TEST(Output, LinesStayWholeAndInOrderThroughAFullPipe)
{
    constexpr int count = 2000;
    const std::string padding(50, '.');
    asio::io_context io;
    std::atomic<int> printed = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                const std::string number = std::to_string(i);
                co_await asyncPrintLine("line", number, padding);
                ++printed;
            }
        },
        asio::detached);

    PipedStdout out;
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(300ms);
    const int printedWhileFull = printed;
    const std::vector<std::string> lines = out.readLines(count, 20s);
    runner.join();
    out.restore();

    EXPECT_LT(printedWhileFull, count) << "the printing task never waited for room";
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i) + " " + padding) << "line " << i;
}

}  // namespace
