#include "relay.hpp"

#include "linger.hpp"
#include "relay_loops.hpp"
#include "reset_watch_windows.hpp"
#include "socket_options.hpp"

#include <array>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <memory>
#include <utility>

using asio::ip::tcp;

// What the relays of the one loop share: every chunk passes through its
// buffer on its way, so an idle tunnel holds no buffer. Tunnels stay on the
// loop they start on here.
struct LoopSet {
    explicit LoopSet(asio::any_io_executor loop) : executor(std::move(loop)) {}
    const asio::any_io_executor executor;
    std::array<char, 4 * copyBufferSize> buffer;
};

namespace {

// The most one read takes. Under Wine every socket call costs a round trip
// to its server, so larger chunks move bulk faster for less CPU (128 KiB: 1.6
// to 3.5 CPU seconds per GiB where 32 KiB took 4 to 5); the buffer is one per
// loop, and a direction whose destination is full keeps at most this much.
constexpr std::size_t chunkSize = sizeof LoopSet::buffer;

// Bytes one direction moves in a row before other tunnels get a turn.
constexpr std::size_t turnBytes = 4 * chunkSize;

// The two copy directions of one tunnel. An idle direction waits for its
// source with a zero-byte receive, which holds no buffer; a chunk read is
// written on at once, and only what the destination does not take is kept,
// written with Asio's own write. Each pending operation holds a reference;
// the last one frees the tunnel.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(std::shared_ptr<LoopSet> loop, tcp::socket conn1, tcp::socket conn2, ConnectionSlot slot,
          std::function<void()> onEnd)
        : loop_(std::move(loop)), conn1_(std::move(conn1)), conn2_(std::move(conn2)), slot_(std::move(slot)),
          onEnd_(std::move(onEnd))
    {
    }

    void start()
    {
        // The reads and writes of a chunk must never block the loop.
        std::error_code error;
        for (tcp::socket* conn : {&conn1_, &conn2_})
            if (conn->non_blocking(true, error); error)
                return finish();
        pump(toServer_);
        // The server side has rarely sent anything yet: waited for first.
        waitToRead(toLocal_);
    }

private:
    struct Direction {
        Direction(tcp::socket& source, tcp::socket& destination) : from(source), to(destination) {}
        tcp::socket& from;
        tcp::socket& to;
        std::unique_ptr<char[]> rest;  // what the destination has yet to take
        std::size_t restSize = 0;
        std::unique_ptr<ResetWatch> watch;  // while the rest is being written
    };

    // Moves chunks until the source has nothing or the destination is full.
    // A read shorter than asked for has emptied the source, so the next one
    // waits without trying first. After a failed wait, the source's bytes are
    // still read; once it has none, the tunnel ends.
    void pump(Direction& d, bool waitFailed = false)
    {
        for (std::size_t moved = 0; !ended_;) {
            if (moved >= turnBytes) {
                asio::post(d.from.get_executor(), [self = shared_from_this(), &d] { self->pump(d); });
                return;
            }
            char* buffer = loop_->buffer.data();
            std::error_code error;
            const std::size_t size = d.from.receive(asio::buffer(buffer, chunkSize), 0, error);
            if (error == asio::error::would_block && !waitFailed)
                return waitToRead(d);
            if (error == asio::error::eof)
                return finish(&d);
            if (error)
                return finish();
            const std::size_t sent = d.to.send(asio::buffer(buffer, size), 0, error);
            if (error && error != asio::error::would_block)
                return finish();
            if (sent < size) {
                d.restSize = size - sent;
                d.rest = std::make_unique_for_overwrite<char[]>(d.restSize);
                std::memcpy(d.rest.get(), buffer + sent, d.restSize);
                return writeRest(d);
            }
            if (size < chunkSize && !waitFailed)
                return waitToRead(d);
            moved += size;
        }
    }

    // On Windows a zero-byte receive: it completes when bytes arrive, or with
    // an error when the peer resets, even when bytes came just before the
    // reset. Those are read first; the reads then meet the end.
    void waitToRead(Direction& d)
    {
        d.from.async_wait(tcp::socket::wait_read, [self = shared_from_this(), &d](std::error_code error) {
            if (self->ended_ || error == asio::error::operation_aborted)
                return;
            self->pump(d, static_cast<bool>(error));
        });
    }

    // While the destination takes no more, nothing reads the source, so a
    // reset of the source would go unnoticed without a watch. Once the write
    // is done, the reads meet an end after the bytes sent before it.
    void writeRest(Direction& d)
    {
        asio::async_write(d.to, asio::buffer(d.rest.get(), d.restSize),
                          [self = shared_from_this(), &d](std::error_code error, std::size_t) {
                              d.watch.reset();
                              if (self->ended_ || error == asio::error::operation_aborted)
                                  return;
                              if (error)
                                  return self->finish();
                              d.rest.reset();
                              d.restSize = 0;
                              self->pump(d);
                          });
        watchReset(d);
    }

    void watchReset(Direction& d)
    {
        d.watch = ResetWatch::open(d.from);
        if (!d.watch)
            return;
        if (d.watch->reset())
            return finish();
        d.watch->onEnd([self = shared_from_this(), &d](std::error_code error) {
            // A watch whose write has ended is gone or replaced.
            if (self->ended_ || error == asio::error::operation_aborted || !d.watch)
                return;
            if (error || d.watch->reset())
                return self->finish();
            // An orderly end: the reads meet it after the write, bytes first.
            d.watch.reset();
        });
    }

    // The first direction to end cuts the other: the server connection ends
    // first, then the local one. After an orderly end (endedInOrder, whose
    // source has nothing left unread), the connection of the peer that has
    // not ended lingers where closing it would reset it; the slot and the end
    // callback wait for its close.
    void finish(Direction* endedInOrder = nullptr)
    {
        if (ended_)
            return;
        ended_ = true;
        // Before the sockets close: a watch names its socket to the system.
        toLocal_.watch.reset();
        toServer_.watch.reset();
        // A write still pending keeps the system's socket open past its
        // close, with the bytes the peer never takes.
        std::error_code ignored;
        conn2_.cancel(ignored);
        conn1_.cancel(ignored);
        tcp::socket* const lingering =
            endedInOrder && closeCouldLoseBytes(endedInOrder->to) ? &endedInOrder->to : nullptr;
        for (tcp::socket* conn : {&conn2_, &conn1_}) {
            if (conn != lingering)
                closeQuietly(*conn);
            else
                lingerThenClose(std::move(*conn), [self = shared_from_this()] { self->closed(); });
        }
        if (!lingering)
            closed();
    }

    void closed()
    {
        closeQuietly(conn2_);
        closeQuietly(conn1_);
        slot_.release();
        if (onEnd_)
            std::exchange(onEnd_, nullptr)();
    }

    std::shared_ptr<LoopSet> loop_;
    tcp::socket conn1_;
    tcp::socket conn2_;
    ConnectionSlot slot_;
    std::function<void()> onEnd_;
    Direction toLocal_{conn2_, conn1_};
    Direction toServer_{conn1_, conn2_};
    bool ended_ = false;
};

}  // namespace

void relay(RelayLoops& loops, tcp::socket conn1, tcp::socket conn2, ConnectionSlot slot, std::function<void()> onEnd)
{
    std::make_shared<Relay>(loops.loops(), std::move(conn1), std::move(conn2), std::move(slot), std::move(onEnd))
        ->start();
}

struct RelayLoops::Thread {};

// One loop here: it accepts and relays every tunnel.
LoopCounts loopCountsFor(std::size_t, std::uint64_t)
{
    return {1, 0};
}

LoopCounts defaultLoopCounts()
{
    return {1, 0};
}

RelayLoops::RelayLoops(const asio::any_io_executor& home) : RelayLoops(home, defaultLoopCounts()) {}

RelayLoops::RelayLoops(const asio::any_io_executor& home, unsigned) : RelayLoops(home, defaultLoopCounts()) {}

RelayLoops::RelayLoops(const asio::any_io_executor& home, LoopCounts) : loops_(std::make_shared<LoopSet>(home)) {}

RelayLoops::~RelayLoops() = default;

ServingPlace RelayLoops::nextServingLoop(bool)
{
    return {loops_->executor, {}};
}

std::size_t RelayLoops::movedToBulk() const
{
    return 0;
}

std::size_t RelayLoops::movedHome() const
{
    return 0;
}
