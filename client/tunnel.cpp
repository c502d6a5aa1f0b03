#include "tunnel.hpp"

#include "net_error.hpp"
#include "output.hpp"
#include "pipe_pool.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Chunks a busy direction moves in a row before other tunnels get a turn.
constexpr int burstLimit = 16;

enum class Moved { some, nothing, ended };

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Every chunk passes through here on its way, shared by all tunnels of the
// event-loop thread, so an idle tunnel holds no buffer.
char* sharedBuffer()
{
    thread_local std::array<char, copyBufferSize> buffer;
    return buffer.data();
}

// Sends what the destination takes at once; only what it cannot take is kept
// in a buffer of the direction's own, until it has been written.
awaitable<bool> sendChunk(tcp::socket& to, const char* data, std::size_t size)
{
    ssize_t sent = ::send(to.native_handle(), data, size, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size))
        co_return true;
    if (sent < 0 && !wouldBlock(errno))
        co_return false;
    const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    const std::size_t restSize = size - taken;
    auto rest = std::make_unique_for_overwrite<char[]>(restSize);
    std::memcpy(rest.get(), data + taken, restSize);
    for (std::size_t offset = 0; offset < restSize;) {
        auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, noThrow);
        if (waitError)
            co_return false;
        sent = ::send(to.native_handle(), rest.get() + offset, restSize - offset, MSG_NOSIGNAL);
        if (sent > 0)
            offset += static_cast<std::size_t>(sent);
        else if (sent < 0 && !wouldBlock(errno))
            co_return false;
    }
    co_return true;
}

awaitable<Moved> moveThroughBuffer(tcp::socket& from, tcp::socket& to, std::size_t& size)
{
    char* buffer = sharedBuffer();
    const ssize_t received = ::recv(from.native_handle(), buffer, copyBufferSize, 0);
    if (received < 0 && wouldBlock(errno))
        co_return Moved::nothing;
    if (received <= 0)
        co_return Moved::ended;
    size = static_cast<std::size_t>(received);
    co_return co_await sendChunk(to, buffer, size) ? Moved::some : Moved::ended;
}

// A pipe taken for one chunk: back to the pool once empty, closed if the
// tunnel ends with bytes still inside.
class PipeLease {
public:
    PipeLease() { taken_ = pipePool().take(pipe_); }
    ~PipeLease()
    {
        if (!taken_)
            return;
        if (pending_ == 0)
            pipePool().giveBack(pipe_);
        else
            pipePool().discard(pipe_);
    }
    PipeLease(const PipeLease&) = delete;
    PipeLease& operator=(const PipeLease&) = delete;

    explicit operator bool() const { return taken_; }
    const PipePool::Pipe& pipe() const { return pipe_; }
    std::size_t pending_ = 0;

private:
    PipePool::Pipe pipe_;
    bool taken_ = false;
};

// socket -> pipe -> socket without copying through user space.
awaitable<Moved> moveThroughPipe(tcp::socket& from, tcp::socket& to, PipeLease& lease, std::size_t& size)
{
    const ssize_t received = ::splice(from.native_handle(), nullptr, lease.pipe().writeFd, nullptr, copyBufferSize,
                                      SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (received < 0 && wouldBlock(errno))
        co_return Moved::nothing;
    if (received <= 0)
        co_return Moved::ended;
    size = lease.pending_ = static_cast<std::size_t>(received);
    while (lease.pending_ > 0) {
        const ssize_t sent = ::splice(lease.pipe().readFd, nullptr, to.native_handle(), nullptr, lease.pending_,
                                      SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (sent > 0) {
            lease.pending_ -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && wouldBlock(errno)) {
            auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, noThrow);
            if (waitError)
                co_return Moved::ended;
        } else {
            co_return Moved::ended;
        }
    }
    co_return Moved::some;
}

// Ends at end of stream or at the first read or write failure. Small chunks go
// through the shared buffer; once chunks fill it, the flow is bulk and moves
// through a pipe while the pool has one.
awaitable<void> copy(tcp::socket& from, tcp::socket& to)
{
    bool bulk = false;
    for (int burst = 0;;) {
        std::size_t size = 0;
        Moved moved;
        if (bulk) {
            PipeLease lease;
            moved = lease ? co_await moveThroughPipe(from, to, lease, size)
                          : co_await moveThroughBuffer(from, to, size);
        } else {
            moved = co_await moveThroughBuffer(from, to, size);
        }
        if (moved == Moved::ended)
            co_return;
        if (moved == Moved::nothing) {
            burst = 0;
            auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, noThrow);
            if (waitError)
                co_return;
            continue;
        }
        bulk = size == copyBufferSize;
        if (++burst == burstLimit) {
            burst = 0;
            co_await asio::post(from.get_executor(), asio::use_awaitable);
        }
    }
}

void closeQuietly(tcp::socket& conn)
{
    std::error_code ignored;
    conn.close(ignored);
}

}  // namespace

awaitable<void> relay(tcp::socket& conn1, tcp::socket& conn2)
{
    using namespace asio::experimental::awaitable_operators;
    // The copies call the socket functions directly and must never block.
    std::error_code ignored;
    conn1.native_non_blocking(true, ignored);
    conn2.native_non_blocking(true, ignored);
    // The first direction to end cancels the other one.
    co_await (copy(conn2, conn1) || copy(conn1, conn2));
    closeQuietly(conn2);
    closeQuietly(conn1);
}

awaitable<void> handleConnection(tcp::socket localConn, std::string cabangID, ServerAddress server)
{
    Dialed dialed = co_await dialServer(server);
    if (!dialed.conn) {
        printLine({"Error connecting to server:", dialed.error});
        closeQuietly(localConn);
        co_return;
    }
    tcp::socket serverConn = std::move(*dialed.conn);
    std::error_code error;
    const auto local = serverConn.local_endpoint(error);
    const auto remote = serverConn.remote_endpoint(error);

    struct Step {
        std::string_view bytes;
        std::string_view failureLine;
    };
    for (const Step& step : {Step{"CONN", "Error sending connection request:"},
                             Step{cabangID, "Error sending cabang ID:"}}) {
        auto [writeError, written] = co_await asio::async_write(serverConn, asio::buffer(step.bytes), noThrow);
        if (writeError) {
            printLine({step.failureLine, describeError("write", local, remote, systemCause("write", writeError))});
            closeQuietly(serverConn);
            closeQuietly(localConn);
            co_return;
        }
    }
    printLine({"Requested connection to Cabang with ID:", cabangID});
    co_await relay(localConn, serverConn);
}
