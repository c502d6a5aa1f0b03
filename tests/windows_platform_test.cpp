// What only the Windows files do: handles kept from child processes, the
// listener's socket options, bytes to a pipe, and the system's error text.

#include "dial.hpp"
#include "listener.hpp"
#include "net_error.hpp"
#include "output.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <io.h>
#include <optional>
#include <windows.h>
#include <winsock2.h>

namespace {

using asio::ip::tcp;

bool inheritable(SOCKET socket)
{
    // Winsock sockets are kernel handles, so the cast lets the general handle call read their
    // flags. If the call fails, flags stays 0 and the expectation records the failure.
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
    return flags & HANDLE_FLAG_INHERIT;
}

// Some options answer with a single byte: the rest stays 0.
int intOption(SOCKET socket, int level, int name)
{
    int value = 0;
    int length = sizeof value;
    EXPECT_EQ(::getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &length), 0);
    return value;
}

TEST(WindowsSockets, ListenerHasNeitherReuseNorExclusiveUseAndIsNotInherited)
{
    asio::io_context io;
    // Port 0 lets the system pick a free port, so the test cannot collide with a port already in
    // use.
    Listener listener = openListener(io.get_executor(), 0);
    ASSERT_TRUE(listener.acceptor) << listener.error;
    const SOCKET socket = listener.acceptor->native_handle();
    EXPECT_EQ(intOption(socket, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(intOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 0);
    EXPECT_FALSE(inheritable(socket));
}

TEST(WindowsSockets, AcceptedAndDialledConnectionsAreNotInherited)
{
    asio::io_context io;
    Listener listener = openListener(io.get_executor(), 0);
    ASSERT_TRUE(listener.acceptor) << listener.error;
    // The chosen port has to be read here, before the acceptor is moved into the coroutine below.
    const ServerAddress server{"127.0.0.1", listener.acceptor->local_endpoint().port()};
    // Declared after io, so the socket is destroyed before the context it belongs to.
    std::optional<tcp::socket> accepted;
    asio::co_spawn(io,
                   acceptConnections(std::move(*listener.acceptor),
                                     [&](tcp::socket conn, ConnectionSlot) {
                                         accepted.emplace(std::move(conn));
                                         // Ends run_for as soon as a connection arrives instead of
                                         // waiting out the ten seconds.
                                         io.stop();
                                     }),
                   asio::detached);
    auto dialling = asio::co_spawn(io, dialServer(server), asio::use_future);
    io.run_for(std::chrono::seconds(10));
    // Once run_for has returned nothing drives the coroutine, so get() on an unfinished future
    // would block forever.
    ASSERT_EQ(dialling.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Dialed dialed = dialling.get();
    ASSERT_TRUE(dialed.conn) << dialed.error;
    ASSERT_TRUE(accepted);
    // One socket comes from dialling and the other from accepting, so both ways of creating a
    // connection are checked.
    for (SOCKET socket : {SOCKET(dialed.conn->native_handle()), SOCKET(accepted->native_handle())}) {
        EXPECT_FALSE(inheritable(socket));
        EXPECT_NE(intOption(socket, IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_NE(intOption(socket, SOL_SOCKET, SO_KEEPALIVE), 0);
    }
}

// The C runtime's text mode would turn each LF into CR LF.
TEST(WindowsOutput, PipeGetsTheBytesUnchanged)
{
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // The same thread writes first and reads afterwards, so the pipe's buffer must hold the whole
    // text; 65536 bytes are ample for 19.
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
    // The descriptor takes over writeEnd, so closing it closes the handle too; a separate
    // CloseHandle would close it twice.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes = "first line\nZ\xc3\xbcrich\n";

    writeAll(fd, bytes);
    ::_close(fd);

    std::string received(64, '\0');
    DWORD got = 0;
    // The 64-byte buffer leaves room for added bytes: two LFs turned into CR LF would give 21
    // instead of 19, and the comparison would show it.
    ASSERT_TRUE(::ReadFile(readEnd, received.data(), static_cast<DWORD>(received.size()), &got, nullptr));
    received.resize(got);
    ::CloseHandle(readEnd);
    EXPECT_EQ(received, bytes);
}

TEST(WindowsErrors, SystemMessageFollowsTheStepWithoutLineBreak)
{
    for (int code : {WSAECONNREFUSED, WSAECONNRESET, WSAEADDRINUSE, int{ERROR_NOT_ENOUGH_MEMORY}}) {
        const std::string cause = systemCause("connect", code);
        // The prefix "connect: " is 9 characters long, so a greater size proves that some message
        // text follows it.
        EXPECT_TRUE(cause.starts_with("connect: ") && cause.size() > 9) << cause;
        EXPECT_EQ(cause.find_first_of("\r\n"), std::string::npos) << cause;
        // A trailing space would be left if only the line break were cut from the system's text.
        EXPECT_NE(cause.back(), ' ') << cause;
    }
}

}  // namespace
