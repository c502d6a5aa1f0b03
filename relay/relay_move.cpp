// How a tunnel moves between loops: by its descriptors, which the loop it
// leaves releases and the loop it joins adopts, with all the tunnel keeps.

#include "relay_tunnel.hpp"

#include "socket_options.hpp"

#include <asio/post.hpp>
#include <unistd.h>
#include <utility>

using asio::ip::tcp;

ReleasedSocket::ReleasedSocket(tcp::socket& conn) : protocol_(tcp::v4())
{
    std::error_code error;
    const tcp::endpoint local = conn.local_endpoint(error);
    if (!error)
        protocol_ = local.protocol();
    fd_ = conn.release(error);
    if (error)
        fd_ = -1;
}

ReleasedSocket::ReleasedSocket(ReleasedSocket&& other) noexcept
    : protocol_(other.protocol_), fd_(std::exchange(other.fd_, -1))
{
}

bool ReleasedSocket::adoptInto(tcp::socket& conn)
{
    if (fd_ < 0)
        return false;
    std::error_code error;
    conn.assign(protocol_, fd_, error);
    if (error) {
        close();
        return false;
    }
    fd_ = -1;
    return true;
}

void ReleasedSocket::close()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

PendingEnd::~PendingEnd()
{
    if (to_)
        endAtHome(*to_, *home_, take());
}

void endAtHome(RelayLoop& here, RelayLoop& home, std::function<void()> onEnd)
{
    if (!onEnd)
        return;
    if (&here == &home || here.set.stopped) {
        onEnd();
        return;
    }
    asio::post(home.executor, [onEnd = std::move(onEnd)] { onEnd(); });
}

// A tunnel leaves home before its first pipe, once a read brings bulk, and
// comes home after a run of small reads, once no pipe holds its bytes: the
// pipes belong to the loop it leaves.
bool Relay::moveIfDue(Direction& d)
{
    LoopSet& set = loop_->set;
    if (loop_->serves) {
        if (d.held.lastChunk < loop_->bulkChunk)
            return false;
        RelayLoop* bulkLoop = set.nextBulkLoop();
        if (!bulkLoop)
            return false;
        ++set.movedToBulk;
        moveTo(*bulkLoop);
        return true;
    }
    if (!placement_.timeToGoHome() || toLocal_.holdsPipe() || toServer_.holdsPipe())
        return false;
    placement_.wentHome();
    // Home judges bulk by the reads it sees itself, not by a large read of
    // the other direction long ago.
    toLocal_.held.lastChunk = 0;
    toServer_.held.lastChunk = 0;
    ++set.movedHome;
    moveTo(home_);
    return true;
}

// This relay ends without closing anything: its pending waits complete here
// as cancelled and find it ended.
void Relay::moveTo(RelayLoop& target)
{
    ReleasedSocket released2(conn2_);
    ReleasedSocket released1(conn1_);
    if (released2.empty() || released1.empty()) {
        released2.close();
        return finish();
    }
    ended_ = true;
    MovingTunnel tunnel{PendingEnd(loop_->set.share(target), home_, std::exchange(onEnd_, nullptr)),
                        std::move(slot_),
                        std::move(released1),
                        std::move(released2),
                        std::move(toLocal_.held),
                        std::move(toServer_.held),
                        placement_};
    asio::post(target.executor, [tunnel = std::move(tunnel)]() mutable { resume(std::move(tunnel)); });
}

// Each direction writes what it holds, then reads or waits as the readiness of
// its sockets says.
void Relay::resume(MovingTunnel tunnel)
{
    RelayLoop& loop = tunnel.end.to();
    tcp::socket conn1(loop.executor);
    tcp::socket conn2(loop.executor);
    const bool adopted = tunnel.conn2.adoptInto(conn2) && tunnel.conn1.adoptInto(conn1);
    auto relay = std::make_shared<Relay>(tunnel.end.shareTo(), tunnel.end.home(), std::move(conn1), std::move(conn2),
                                         std::move(tunnel.slot), tunnel.end.take());
    if (!adopted) {
        tunnel.conn1.close();
        return relay->finish();
    }
    relay->toLocal_.held = std::move(tunnel.toLocal);
    relay->toServer_.held = std::move(tunnel.toServer);
    relay->placement_ = tunnel.placement;
    relay->pump(relay->toServer_);
    relay->pump(relay->toLocal_);
}
