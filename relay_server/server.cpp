#include "server.hpp"

#include "completion.hpp"
#include "listener.hpp"
#include "net_error.hpp"
#include "output.hpp"
#include "relay.hpp"
#include "socket_options.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace {

using asio::awaitable;
using asio::ip::tcp;

// Open connections against the limit; everything runs on the one event-loop
// thread. Lines about the limit are bounded: one when it is reached, and one
// when a connection is let in with a tenth of the limit free again, saying
// how many were closed meanwhile.
class ConnectionCount {
public:
    explicit ConnectionCount(std::size_t limit)
        : limit_(limit), resumeAt_(limit - std::min(limit, std::max<std::size_t>(1, limit / 10)))
    {
    }

    std::size_t limit() const { return limit_; }
    std::size_t open() const { return open_; }
    bool full() const { return open_ >= limit_; }

    // True for the first refusal since the limit was last reported.
    bool refuse()
    {
        ++refused_;
        return std::exchange(atLimit_, true) == false;
    }

    // The number refused, once, when a connection is let in well below the
    // limit after refusals; zero otherwise.
    std::size_t recovered()
    {
        if (!atLimit_ || open_ > resumeAt_)
            return 0;
        atLimit_ = false;
        return std::exchange(refused_, 0);
    }

    // Held by a connection for its whole life.
    class Slot {
    public:
        explicit Slot(ConnectionCount& count) : count_(count) { ++count_.open_; }
        ~Slot() { --count_.open_; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        ConnectionCount& count_;
    };

private:
    std::size_t limit_;
    std::size_t resumeAt_;
    std::size_t open_ = 0;
    std::size_t refused_ = 0;
    bool atLimit_ = false;
};

// Shared by the connection tasks, which may outlive the accept loop.
struct State {
    RelayConfig config;
    ConnectionCount count;
};

std::string of(std::size_t part, std::size_t whole)
{
    return std::to_string(part) + " of " + std::to_string(whole);
}

std::string peerAddress(const tcp::socket& conn)
{
    std::error_code error;
    const auto remote = conn.remote_endpoint(error);
    return error ? "an unknown address" : formatEndpoint(remote);
}

// The built-in service for trying the relay out: every byte goes back.
awaitable<void> echo(tcp::socket& conn)
{
    std::vector<char> buffer(copyBufferSize);
    for (;;) {
        auto [readError, n] = co_await conn.async_read_some(asio::buffer(buffer), noThrow);
        if (readError)
            break;
        auto [writeError, written] = co_await asio::async_write(conn, asio::buffer(buffer.data(), n), noThrow);
        if (writeError)
            break;
    }
    closeQuietly(conn);
}

// Owns conn and its slot: it is closed on every way out, by relay() once
// relaying.
awaitable<void> serveConnection(tcp::socket conn, ConnectionSlot acceptSlot, std::shared_ptr<State> state,
                                RelayLoops& loops)
{
    ConnectionCount& count = state->count;
    const std::string peer = peerAddress(conn);
    if (count.full()) {
        if (count.refuse())
            co_await asyncPrintLine("Connection limit reached:", of(count.open(), count.limit()),
                                    "open, new connections are closed at once");
        closeQuietly(conn);
        co_return;
    }
    if (const std::size_t refused = count.recovered())
        co_await asyncPrintLine("Connection limit: accepting again,", of(count.open(), count.limit()), "open,",
                                std::to_string(refused), "closed at the limit");
    auto slot = std::make_shared<ConnectionCount::Slot>(count);

    const TunnelRequest request = co_await readTunnelRequest(conn, state->config.requestTimeout);
    if (!request.error.empty()) {
        co_await asyncPrintLine("Error reading tunnel request from", peer + ":", request.error);
        closeQuietly(conn);
        co_return;
    }
    const std::string id = showIdentifier(request.cabangID);
    const auto route = state->config.routes.find(request.cabangID);
    if (route == state->config.routes.end()) {
        co_await asyncPrintLine("No route for Cabang ID", id, "requested by", peer);
        closeQuietly(conn);
        co_return;
    }
    const Destination& destination = route->second;
    if (!destination.address) {
        co_await asyncPrintLine("Echoing for Cabang", id, "to", peer);
        co_await echo(conn);
        co_return;
    }
    Dialed dialed = co_await dialServer(*destination.address, acceptSlot);
    if (!dialed.conn) {
        co_await asyncPrintLine("Error connecting to Cabang", id, "for", peer + ":", dialed.error);
        closeQuietly(conn);
        co_return;
    }
    tcp::socket branchConn = std::move(*dialed.conn);
    std::error_code ignored;
    co_await asyncPrintLine("Relaying", peer, "to Cabang", id, "at",
                            formatEndpoint(branchConn.remote_endpoint(ignored)));
    // The slot, and the state it counts in, stay taken until the relay ends.
    relay(loops, std::move(conn), std::move(branchConn), std::move(acceptSlot),
          [state, slot]() mutable { slot.reset(); });
}

}  // namespace

awaitable<void> serveRelay(tcp::acceptor listener, RelayConfig config, RelayLoops& loops)
{
    auto executor = co_await asio::this_coro::executor;
    const std::size_t limit = config.maxConnections;
    auto state = std::make_shared<State>(State{std::move(config), ConnectionCount(limit)});
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await
    // expression twice.
    ConnectionHandler handler = [executor, state, &loops](tcp::socket conn, ConnectionSlot slot) {
        asio::co_spawn(executor, serveConnection(std::move(conn), std::move(slot), state, loops), asio::detached);
    };
    co_await acceptConnections(std::move(listener), std::move(handler));
}
