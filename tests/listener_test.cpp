#include "captured_stdout.hpp"
#include "listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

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

}  // namespace
