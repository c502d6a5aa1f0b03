#include "relay.hpp"

#include "linger.hpp"
#include "relay_loops.hpp"
#include "relay_tunnel.hpp"
#include "reset_watch.hpp"
#include "socket_options.hpp"

#include <asio/post.hpp>
#include <utility>

using asio::ip::tcp;

namespace {

// Bytes one direction moves in a row before other tunnels get a turn: what a
// full-size pipe holds, in one move or several as spliceSizes says. Fewer
// bytes cost more wakeups per byte; more make interactive tunnels beside bulk
// ones wait.
constexpr std::size_t turnBytes = defaultPipeSize;

}  // namespace

void relay(RelayLoops& loops, tcp::socket conn1, tcp::socket conn2, ConnectionSlot slot, std::function<void()> onEnd)
{
    LoopSet& set = *loops.loops();
    RelayLoop& home = set.servingLoopOf(conn1.get_executor());
    std::make_shared<Relay>(set.share(home), home, std::move(conn1), std::move(conn2), std::move(slot),
                            std::move(onEnd))
        ->start();
}

Relay::Relay(std::shared_ptr<RelayLoop> loop, RelayLoop& home, tcp::socket conn1, tcp::socket conn2,
             ConnectionSlot slot, std::function<void()> onEnd)
    : loop_(std::move(loop)), home_(home), conn1_(std::move(conn1)), conn2_(std::move(conn2)), slot_(std::move(slot)),
      onEnd_(std::move(onEnd)), poolUser_(loop_->pipes), toLocal_(conn2_, conn1_, loop_->pipes),
      toServer_(conn1_, conn2_, loop_->pipes)
{
    // The pipes of the loop come out of the budget that counts the tunnel's
    // descriptors.
    loop_->pipes.chargeTo(slot_.budget(), loop_->executor);
}

// A tunnel still here when its loop stops ends with the loop.
Relay::~Relay()
{
    closed();
}

void Relay::start()
{
    // The copies call the socket functions directly and must never block.
    // Sockets already known as non-blocking cost no system call here.
    std::error_code ignored;
    for (tcp::socket* conn : {&conn1_, &conn2_})
        if (!conn->non_blocking())
            conn->non_blocking(true, ignored);
    pump(toServer_);
    // The server side has rarely sent anything when relaying starts, so it is
    // waited for first, saving a read that would find nothing; a wait on a
    // socket that is already readable completes at once.
    wait<tcp::socket::wait_read>(toLocal_, conn2_);
}

// Moves chunks until the source has nothing or the destination is full, then
// waits for the matching readiness. A read shorter than asked for has emptied
// the source, so the next one waits without trying first.
void Relay::pump(Direction& d)
{
    for (std::size_t moved = 0; !ended_;) {
        switch (d.flush()) {
        case Step::ended: return finish();
        case Step::blocked: return waitToWrite(d);
        case Step::done: break;
        }
        if (d.drained) {
            d.drained = false;
            return wait<tcp::socket::wait_read>(d, d.from);
        }
        if (moved >= turnBytes) {
            asio::post(loop_->executor, [self = shared_from_this(), &d] { self->pump(d); });
            return;
        }
        if (moveIfDue(d))
            return;
        const bool bulk = d.held.lastChunk >= loop_->bulkChunk;
        const Step read = bulk && d.pipe.take() ? d.spliceIn(loop_->buffer.data(), loop_->buffer.size())
                                                : d.receive(loop_->buffer.data(), loop_->buffer.size());
        switch (read) {
        case Step::ended: return finish();
        case Step::blocked: return wait<tcp::socket::wait_read>(d, d.from);
        case Step::done: break;
        }
        placement_.noteRead(d.held.lastChunk, loop_->bulkChunk);
        moved += d.held.lastChunk;
    }
}

// The watch for a reset of the source counts only while the direction is
// blocked: otherwise the reads meet the reset after the bytes sent before it.
void Relay::waitToWrite(Direction& d)
{
    d.blocked = true;
    if (!d.watched) {
        d.watched = true;
        watchReset(d);
    }
    wait<tcp::socket::wait_write>(d, d.to);
}

void Relay::watchReset(Direction& d)
{
    d.from.async_wait(tcp::socket::wait_error, [self = shared_from_this(), &d](std::error_code error) {
        d.watched = false;
        error = self->outcome(tcp::socket::wait_error, error);
        if (self->ended_ || error == asio::error::operation_aborted)
            return;
        if (error)
            return self->finish();
        if (!d.blocked)
            return;
        if (whatWoke(d.from.native_handle()) == ErrorWake::reset)
            return self->finish();
        d.watched = true;
        self->watchReset(d);
    });
}

// The kind of wait is a template argument rather than a capture: every idle
// tunnel holds two of these handlers.
template <tcp::socket::wait_type Kind>
void Relay::wait(Direction& d, tcp::socket& socket)
{
    socket.async_wait(Kind, [self = shared_from_this(), &d](std::error_code error) {
        error = self->outcome(Kind, error);
        if (self->ended_ || error == asio::error::operation_aborted)
            return;
        if (error)
            return self->finish();
        if constexpr (Kind == tcp::socket::wait_write)
            d.blocked = false;
        self->pump(d);
    });
}

std::error_code Relay::outcome(tcp::socket::wait_type kind, std::error_code error) const
{
    return loop_->waitOutcome ? loop_->waitOutcome(kind, error) : error;
}

// The first direction to end cuts the other: the server connection ends
// first, then the local one; closing cancels the pending waits. After an
// orderly end the peer that has not ended may still be sending: its
// connection lingers where closing it would reset it, and the slot and the
// end callback wait for its close.
void Relay::finish()
{
    if (ended_)
        return;
    ended_ = true;
    tcp::socket* const lingering = toLinger();
    for (tcp::socket* conn : {&conn2_, &conn1_}) {
        if (conn != lingering)
            closeQuietly(*conn);
        else
            lingerThenClose(std::move(*conn), [self = shared_from_this()] { self->closed(); });
    }
    toLocal_.drop();
    toServer_.drop();
    if (!lingering)
        closed();
}

// The source of a direction that ended in order has nothing left unread;
// the destination may.
tcp::socket* Relay::toLinger()
{
    for (Direction* d : {&toLocal_, &toServer_})
        if (d->endedInOrder && closeCouldLoseBytes(d->to))
            return &d->to;
    return nullptr;
}

void Relay::closed()
{
    closeQuietly(conn2_);
    closeQuietly(conn1_);
    slot_.release();
    endAtHome(*loop_, home_, std::exchange(onEnd_, nullptr));
}
