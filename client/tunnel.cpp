#include "tunnel.hpp"

#include "completion.hpp"
#include "listener.hpp"
#include "net_error.hpp"
#include "output.hpp"
#include "relay.hpp"
#include "socket_options.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#ifndef RELAY_HOST
#define RELAY_HOST "localhost"
#endif

const ServerAddress serverAddress{RELAY_HOST, 4000};

namespace {

using asio::awaitable;
using asio::ip::tcp;

// Sends what the socket takes now without waiting, and drops it from bytes.
std::error_code sendNow(tcp::socket& conn, std::string_view& bytes)
{
    std::error_code error;
    const std::size_t sent = conn.send(asio::buffer(bytes), 0, error);
    bytes.remove_prefix(sent);
    return error == asio::error::would_block ? std::error_code() : error;
}

}  // namespace

awaitable<void> handleConnection(tcp::socket localConn, ConnectionSlot slot, std::string cabangID, RelayLoops& loops,
                                 ServerAddress server)
{
    Dialed dialed = co_await dialServer(server, slot);
    if (!dialed.conn) {
        co_await asyncPrintLine("Error connecting to server:", dialed.error);
        closeQuietly(localConn);
        co_return;
    }
    tcp::socket serverConn = std::move(*dialed.conn);

    struct Step {
        std::string_view bytes;
        std::string_view failureLine;
    };
    // Named, not a braced list in the loop head: that temporary would live
    // across the co_awaits below, which g++ 12 mishandles.
    const Step steps[] = {{"CONN", "Error sending connection request:"}, {cabangID, "Error sending cabang ID:"}};
    for (const Step& step : steps) {
        std::string_view rest = step.bytes;
        std::error_code writeError = sendNow(serverConn, rest);
        // A new connection takes 20 bytes at once; waiting is the rare case.
        while (!writeError && !rest.empty()) {
            auto [waitError] = co_await serverConn.async_wait(tcp::socket::wait_write, noThrow);
            writeError = waitError;
            if (!writeError)
                writeError = sendNow(serverConn, rest);
        }
        if (writeError) {
            // The local address is asked for only here, as failures are rare;
            // the peer's comes from the dialler, as a reset socket has none.
            std::error_code ignored;
            const tcp::endpoint local = serverConn.local_endpoint(ignored);
            co_await asyncPrintLine(step.failureLine,
                                    describeError("write", local, dialed.remote, systemCause("write", writeError)));
            closeQuietly(serverConn);
            closeQuietly(localConn);
            co_return;
        }
    }
    // Written at once, or queued when standard output is stalled; the relay
    // waits for the line only when the writer's queue is full.
    co_await asyncPrintLine("Requested connection to Cabang with ID:", cabangID);
    relay(loops, std::move(localConn), std::move(serverConn), std::move(slot));
}

asio::awaitable<void> acceptLoop(tcp::acceptor listener, std::string cabangID, RelayLoops& loops, ServerAddress server)
{
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await
    // expression twice.
    ConnectionHandler handler = [&](tcp::socket localConn, ConnectionSlot slot) {
        // Set up on the loop the connection was accepted onto.
        const asio::any_io_executor loop = localConn.get_executor();
        asio::co_spawn(loop, handleConnection(std::move(localConn), std::move(slot), cabangID, loops, server),
                       asio::detached);
    };
    LoopPicker pick = [&loops](bool cameAlone) { return loops.nextServingLoop(cameAlone); };
    co_await acceptConnections(std::move(listener), std::move(handler), std::move(pick));
}
