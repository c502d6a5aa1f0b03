#include "captured_stdout.hpp"
#include "listener.hpp"
#include "sockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A listener that stops listening under the accept loop makes every accept
// fail with EINVAL: the loop reports it once and ends instead of spinning on
// a failure that no retry can mend.
TEST(AcceptLoop, EndsAfterOneLineWhenTheListenerBreaks)
{
    fixtures::CapturedStdout out;
    asio::io_context io;
    Listener listener = openListener(io.get_executor(), 0);
    ASSERT_TRUE(listener.acceptor) << listener.error;
    const int fd = listener.acceptor->native_handle();
    const std::string address = "127.0.0.1:" + std::to_string(listener.acceptor->local_endpoint().port());
    bool ended = false;
    asio::co_spawn(io, acceptConnections(std::move(*listener.acceptor), [](tcp::socket, ConnectionSlot) {}),
                   [&](const std::exception_ptr&) { ended = true; });
    io.poll();
    ASSERT_FALSE(ended) << "the loop did not wait for a connection";

    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    io.run_for(5s);
    EXPECT_TRUE(ended) << "the loop goes on with a broken listener";
    EXPECT_EQ(out.lines(), std::vector<std::string>{"Error accepting connection: accept tcp " + address +
                                                    ": accept4: Invalid argument"});
}

// Connections accepted one right after another waited behind each other, so
// the picker hears that they did not come alone; one that comes to a loop
// that had found the queue empty did.
TEST(AcceptLoop, TellsThePickerWhichConnectionsCameAlone)
{
    asio::io_context io;
    Listener listener = openListener(io.get_executor(), 0);
    ASSERT_TRUE(listener.acceptor) << listener.error;
    const std::uint16_t port = listener.acceptor->local_endpoint().port();
    std::vector<fixtures::Fd> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(fixtures::connectTo("127.0.0.1", port));
    std::vector<bool> cameAlone;
    std::size_t handled = 0;
    LoopPicker pick = [&](bool alone) {
        cameAlone.push_back(alone);
        return ServingPlace{io.get_executor(), {}};
    };
    asio::co_spawn(io,
                   acceptConnections(
                       std::move(*listener.acceptor), [&](tcp::socket, ConnectionSlot) { ++handled; }, std::move(pick)),
                   asio::detached);
    const auto runUntilHandled = [&](std::size_t count) {
        for (int step = 0; handled < count && step < 500; ++step)
            io.run_for(10ms);
        return handled == count;
    };
    ASSERT_TRUE(runUntilHandled(4));
    EXPECT_EQ(std::vector<bool>(cameAlone.begin() + 1, cameAlone.end()), std::vector<bool>(3, false))
        << "connections that queued up came alone";

    clients.push_back(fixtures::connectTo("127.0.0.1", port));
    ASSERT_TRUE(runUntilHandled(5));
    EXPECT_TRUE(cameAlone.back()) << "a connection to an idle loop did not come alone";
}

// A connection handed to a loop that stops before it arrives is closed with
// that loop, not left open with nobody to serve it.
TEST(AcceptLoop, AConnectionForALoopThatStopsIsClosed)
{
    asio::io_context io;
    std::optional<asio::io_context> serving(std::in_place);
    Listener listener = openListener(io.get_executor(), 0);
    ASSERT_TRUE(listener.acceptor) << listener.error;
    const std::uint16_t port = listener.acceptor->local_endpoint().port();
    std::size_t picked = 0;
    LoopPicker pick = [&](bool) {
        ++picked;
        return ServingPlace{serving->get_executor(), {}};
    };
    asio::co_spawn(io,
                   acceptConnections(
                       std::move(*listener.acceptor), [](tcp::socket, ConnectionSlot) {}, std::move(pick)),
                   asio::detached);
    const fixtures::Fd app = fixtures::connectTo("127.0.0.1", port);
    for (int step = 0; picked == 0 && step < 500; ++step)
        io.run_for(10ms);
    ASSERT_EQ(picked, 1u);

    serving.reset();
    EXPECT_TRUE(fixtures::receiveUntilClosed(app.get(), 5s)) << "the connection stayed open";
}

struct AcceptFailure {
    int error;
    const char* name;
    AcceptStep step;
};

void PrintTo(const AcceptFailure& c, std::ostream* out)
{
    *out << c.name;
}

class AcceptErrors : public testing::TestWithParam<AcceptFailure> {};

TEST_P(AcceptErrors, DecideWhatTheLoopDoesNext)
{
    EXPECT_EQ(acceptStepAfter(GetParam().error), GetParam().step);
}

#define ACCEPT_FAILURE(error, step)                                                                                    \
    AcceptFailure                                                                                                      \
    {                                                                                                                  \
        error, #error, AcceptStep::step                                                                                \
    }

// Linux's accept passes on the errors of the connection it takes (accept(2)):
// the next one may be fine, so they are retried at once and silently, as an
// aborted connection is. Only a broken listener ends the loop; a lack of
// resources, or an error the loop does not know, pauses it.
INSTANTIATE_TEST_SUITE_P(
    AcceptLoop, AcceptErrors,
    testing::Values(ACCEPT_FAILURE(EAGAIN, waitForConnection), ACCEPT_FAILURE(EINTR, retryAtOnce),
                    ACCEPT_FAILURE(ECONNABORTED, retryAtOnce), ACCEPT_FAILURE(ENETDOWN, retryAtOnce),
                    ACCEPT_FAILURE(EPROTO, retryAtOnce), ACCEPT_FAILURE(ENOPROTOOPT, retryAtOnce),
                    ACCEPT_FAILURE(EHOSTDOWN, retryAtOnce), ACCEPT_FAILURE(ENONET, retryAtOnce),
                    ACCEPT_FAILURE(EHOSTUNREACH, retryAtOnce), ACCEPT_FAILURE(EOPNOTSUPP, retryAtOnce),
                    ACCEPT_FAILURE(ENETUNREACH, retryAtOnce), ACCEPT_FAILURE(EMFILE, pauseAndRetry),
                    ACCEPT_FAILURE(ENFILE, pauseAndRetry), ACCEPT_FAILURE(ENOBUFS, pauseAndRetry),
                    ACCEPT_FAILURE(ENOMEM, pauseAndRetry), ACCEPT_FAILURE(EPERM, pauseAndRetry),
                    ACCEPT_FAILURE(EACCES, pauseAndRetry), ACCEPT_FAILURE(EBADF, end), ACCEPT_FAILURE(EINVAL, end),
                    ACCEPT_FAILURE(ENOTSOCK, end)),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
