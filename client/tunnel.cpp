#include "tunnel.hpp"

#include "listener.hpp"
#include "net_error.hpp"
#include "output.hpp"
#include "relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#ifndef RELAY_HOST
#define RELAY_HOST "localhost"
#endif

const ServerAddress serverAddress{RELAY_HOST, 4000};

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

void closeQuietly(tcp::socket& conn)
{
    std::error_code ignored;
    conn.close(ignored);
}

}  // namespace

awaitable<void> handleConnection(tcp::socket localConn, std::string cabangID, ServerAddress server)
{
    Dialed dialed = co_await dialServer(server);
    if (!dialed.conn) {
        co_await asyncPrintLine("Error connecting to server:", dialed.error);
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
    for (const Step& step :
         {Step{"CONN", "Error sending connection request:"}, Step{cabangID, "Error sending cabang ID:"}}) {
        auto [writeError, written] = co_await asio::async_write(serverConn, asio::buffer(step.bytes), noThrow);
        if (writeError) {
            co_await asyncPrintLine(step.failureLine,
                                    describeError("write", local, remote, systemCause("write", writeError)));
            closeQuietly(serverConn);
            closeQuietly(localConn);
            co_return;
        }
    }
    co_await asyncPrintLine("Requested connection to Cabang with ID:", cabangID);
    relay(std::move(localConn), std::move(serverConn));
}

asio::awaitable<void> acceptLoop(tcp::acceptor listener, std::string cabangID, ServerAddress server)
{
    auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await
    // expression twice.
    ConnectionHandler handler = [&](tcp::socket localConn) {
        asio::co_spawn(executor, handleConnection(std::move(localConn), cabangID, server), asio::detached);
    };
    co_await acceptConnections(std::move(listener), std::move(handler));
}
