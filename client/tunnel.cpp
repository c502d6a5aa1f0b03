#include "tunnel.hpp"

#include "completion.hpp"
#include "listener.hpp"
#include "net_error.hpp"
#include "output.hpp"
#include "relay.hpp"
#include "resolver.hpp"
#include "socket_options.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <memory>
#include <optional>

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
                                 ServerAddress server, std::optional<Resolved> lookedUp)
{
    Dialed dialed;
    if (lookedUp) {
        dialed = co_await dialResolved(std::move(*lookedUp), slot.budget());
    } else {
        dialed = co_await dialServer(server, slot);
    }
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

namespace {

// What every tunnel of one listener is set up with.
struct TunnelSetup {
    std::string cabangID;
    RelayLoops& loops;
    ServerAddress server;
};

// On the accept loop's thread. The relay's name is looked up from here, and
// the lookup's thread hands the connection on to its serving loop: one
// thread hop less than a lookup started there.
void startTunnel(IncomingConnection incoming, const std::shared_ptr<const TunnelSetup>& setup)
{
    const asio::any_io_executor loop = incoming.loop();
    std::optional<DescriptorLease> forLookup = leaseLookupNow(setup->server, incoming.slot());
    auto serve = [incoming = std::move(incoming), setup](std::optional<Resolved> lookedUp) mutable {
        std::optional<tcp::socket> localConn = incoming.open();
        if (!localConn)
            return;
        asio::co_spawn(incoming.loop(),
                       handleConnection(std::move(*localConn), std::move(incoming.slot()), setup->cabangID,
                                        setup->loops, setup->server, std::move(lookedUp)),
                       asio::detached);
    };
    if (forLookup) {
        auto lookedUp = [serve = std::move(serve), lease = std::move(*forLookup)](Resolved resolved) mutable {
            lease.release();
            serve(std::move(resolved));
        };
        systemResolver().asyncLookup(setup->server, asio::bind_executor(loop, std::move(lookedUp)));
    } else {
        asio::dispatch(loop, [serve = std::move(serve)]() mutable { serve(std::nullopt); });
    }
}

}  // namespace

asio::awaitable<void> acceptLoop(tcp::acceptor listener, std::string cabangID, RelayLoops& loops, ServerAddress server)
{
    // Shared with the tunnels on their way, which may outlive this loop.
    const auto setup = std::make_shared<const TunnelSetup>(TunnelSetup{std::move(cabangID), loops, std::move(server)});
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await
    // expression twice.
    IncomingHandler handler = [setup](IncomingConnection incoming) { startTunnel(std::move(incoming), setup); };
    LoopPicker pick = [&loops](bool cameAlone) { return loops.nextServingLoop(cameAlone); };
    co_await acceptIncoming(std::move(listener), std::move(handler), std::move(pick));
}
