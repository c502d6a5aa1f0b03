#include "tunnel.hpp"

#include "net_error.hpp"
#include "output.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Ends at end of stream or at the first read or write failure.
awaitable<void> copy(tcp::socket& from, tcp::socket& to)
{
    auto buffer = std::make_unique<std::array<char, copyBufferSize>>();
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(*buffer), noThrow);
        if (n > 0) {
            auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer->data(), n), noThrow);
            if (writeError)
                co_return;
        }
        if (readError)
            co_return;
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
