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
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using asio::awaitable;
using asio::ip::tcp;

// Open connections against the limit, counted by the tasks of every serving
// loop. Lines about the limit are bounded: one when it is reached, and one
// when a connection is let in with a tenth of the limit free again, saying
// how many were closed meanwhile.
class ConnectionCount {
public:
    explicit ConnectionCount(std::size_t limit)
        : limit_(limit), resumeAt_(limit - std::min(limit, std::max<std::size_t>(1, limit / 10)))
    {
    }

    std::size_t limit() const { return limit_; }

    struct Admission {
        bool admitted = false;
        bool firstRefusal = false;  // since the limit was last reported
        std::size_t recovered = 0;  // refused meanwhile, once, when let in well below the limit again
        std::size_t open = 0;       // with this one, if admitted
    };

    // An admitted connection holds its place until it leaves.
    Admission admit()
    {
        const std::lock_guard lock(mutex_);
        Admission admission;
        if (open_ >= limit_) {
            ++refused_;
            admission.firstRefusal = !std::exchange(atLimit_, true);
            admission.open = open_;
            return admission;
        }
        admission.admitted = true;
        if (atLimit_ && open_ <= resumeAt_) {
            atLimit_ = false;
            admission.recovered = std::exchange(refused_, 0);
        }
        admission.open = open_++;
        return admission;
    }

    void leave()
    {
        const std::lock_guard lock(mutex_);
        --open_;
    }

    // Held by a connection for its whole life.
    class Slot {
    public:
        explicit Slot(ConnectionCount& count) : count_(count) {}
        ~Slot() { count_.leave(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        ConnectionCount& count_;
    };

private:
    std::mutex mutex_;
    const std::size_t limit_;
    const std::size_t resumeAt_;
    std::size_t open_ = 0;
    std::size_t refused_ = 0;
    bool atLimit_ = false;
};

// Shared by the connection tasks, which may outlive the accept loop.
struct State {
    State(RelayConfig c, std::size_t limit) : config(std::move(c)), count(limit) {}
    const RelayConfig config;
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
    const ConnectionCount::Admission admission = count.admit();
    if (!admission.admitted) {
        if (admission.firstRefusal)
            co_await asyncPrintLine("Connection limit reached:", of(admission.open, count.limit()),
                                    "open, new connections are closed at once");
        closeQuietly(conn);
        co_return;
    }
    auto slot = std::make_shared<ConnectionCount::Slot>(count);
    if (admission.recovered != 0)
        co_await asyncPrintLine("Connection limit: accepting again,", of(admission.open, count.limit()), "open,",
                                std::to_string(admission.recovered), "closed at the limit");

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
    const std::size_t limit = config.maxConnections;
    auto state = std::make_shared<State>(std::move(config), limit);
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await
    // expression twice.
    ConnectionHandler handler = [state, &loops](tcp::socket conn, ConnectionSlot slot) {
        // Served on the loop the connection was accepted onto.
        const asio::any_io_executor loop = conn.get_executor();
        asio::co_spawn(loop, serveConnection(std::move(conn), std::move(slot), state, loops), asio::detached);
    };
    LoopPicker pick = [&loops](bool cameAlone) { return loops.nextServingLoop(cameAlone); };
    co_await acceptConnections(std::move(listener), std::move(handler), std::move(pick));
}
