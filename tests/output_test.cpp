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
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Standard output replaced by a pipe of one page that the test reads; its
// writing end non-blocking if asked, as some launchers hand it over.
class PipedStdout {
public:
    explicit PipedStdout(bool nonBlocking)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        readEnd_ = ends[0];
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        if (nonBlocking)
            ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        decideStandardOutput();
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
        decideStandardOutput();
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

struct PipeCase {
    const char* name;
    bool nonBlocking;
};

void PrintTo(const PipeCase& c, std::ostream* out)
{
    *out << c.name;
}

class FullPipe : public testing::TestWithParam<PipeCase> {};

// Lines go out at once while the pipe has room, queue while it is full, and
// the printing task waits once the queue is full too; once the pipe is read,
// all come out whole and in order, none lost.
TEST_P(FullPipe, StopsThePrintingTaskAndKeepsEveryLine)
{
    constexpr int count = 2000;
    const std::string padding(50, '.');
    PipedStdout out(GetParam().nonBlocking);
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

    // Nobody reads: the task runs until it waits for room, and then nothing
    // on the loop is ready to run.
    for (int rounds = 0; io.poll() > 0; ++rounds)
        ASSERT_LT(rounds, count) << "the printing task never stopped";
    ASSERT_FALSE(io.stopped()) << "the printing task ended without waiting for room";
    EXPECT_LT(printed, count);

    std::thread runner([&] { io.run(); });
    const std::vector<std::string> lines = out.readLines(count, 20s);
    runner.join();
    out.restore();

    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i) + " " + padding) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Output, FullPipe, testing::Values(PipeCase{"Blocking", false}, PipeCase{"NonBlocking", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SinkCase {
    const char* name;
    OutputSink sink;
};

void PrintTo(const SinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class StandardOutputKind : public testing::TestWithParam<SinkCase> {};

// What standard output is decides whether a line may be written at once; it
// is told apart once, for each kind a launcher may hand over.
TEST_P(StandardOutputKind, IsToldApart)
{
    int ends[2] = {-1, -1};
    const OutputSink sink = GetParam().sink;
    int fd = -1;
    if (sink == OutputSink::file) {
        std::FILE* file = std::tmpfile();
        ASSERT_TRUE(file);
        fd = ::dup(::fileno(file));
        std::fclose(file);
    } else if (sink == OutputSink::pipe) {
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        fd = ends[1];
        ::close(ends[0]);
    } else if (sink == OutputSink::socket) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        fd = ends[0];
        ::close(ends[1]);
    } else if (sink == OutputSink::terminal) {
        fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    } else if (sink == OutputSink::other) {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    EXPECT_EQ(classifyOutput(fd), sink);
    if (fd >= 0)
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Output, StandardOutputKind,
                         testing::Values(SinkCase{"File", OutputSink::file}, SinkCase{"Pipe", OutputSink::pipe},
                                         SinkCase{"Socket", OutputSink::socket},
                                         SinkCase{"Terminal", OutputSink::terminal},
                                         SinkCase{"DevNull", OutputSink::other}, SinkCase{"Closed", OutputSink::none}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard output closed at start stays "nothing": a socket that the process
// opens later under its number gets no line.
TEST(Output, ClosedAtStartTakesNoLineLater)
{
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    decideStandardOutput();
    int ends[2];
    const bool paired = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
    printLine({"nobody", "reads", "this"});
    asio::io_context io;
    asio::co_spawn(io, asyncPrintLine("nor", "this"), asio::detached);
    io.run();
    finishLines(std::chrono::seconds(5));
    pollfd ready{ends[1], POLLIN, 0};
    const int arrived = paired ? ::poll(&ready, 1, 0) : -1;
    ::close(ends[0]);
    ::close(ends[1]);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    decideStandardOutput();
    ASSERT_TRUE(paired);
    ASSERT_EQ(ends[0], STDOUT_FILENO) << "the socket did not take standard output's number";
    EXPECT_EQ(arrived, 0) << "a line went to the socket";
}

}  // namespace
