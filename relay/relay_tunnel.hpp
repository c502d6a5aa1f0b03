#pragma once

#include "connection_slot.hpp"
#include "direction.hpp"
#include "loop_set.hpp"
#include "placement.hpp"

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <utility>

// A socket's descriptor, released by one loop for another to adopt; closed
// unless adopted.
class ReleasedSocket {
public:
    explicit ReleasedSocket(asio::ip::tcp::socket& conn);
    ReleasedSocket(ReleasedSocket&& other) noexcept;
    ReleasedSocket& operator=(ReleasedSocket&&) = delete;
    ~ReleasedSocket() { close(); }

    bool empty() const { return fd_ < 0; }
    // Hands it to conn, which belongs to the adopting loop; false, and closed,
    // where that loop cannot watch it.
    bool adoptInto(asio::ip::tcp::socket& conn);
    void close();

private:
    asio::ip::tcp protocol_;
    int fd_ = -1;
};

// A tunnel's end callback on its way to another loop: if the tunnel never
// arrives, it runs at the tunnel's home all the same.
class PendingEnd {
public:
    PendingEnd(std::shared_ptr<RelayLoop> to, RelayLoop& home, std::function<void()> onEnd)
        : to_(std::move(to)), home_(&home), onEnd_(std::move(onEnd))
    {
    }
    PendingEnd(PendingEnd&& other) noexcept
        : to_(std::move(other.to_)), home_(other.home_), onEnd_(std::exchange(other.onEnd_, nullptr))
    {
    }
    PendingEnd& operator=(PendingEnd&&) = delete;
    ~PendingEnd();

    RelayLoop& to() const { return *to_; }
    RelayLoop& home() const { return *home_; }
    std::shared_ptr<RelayLoop> shareTo() const { return to_; }
    std::function<void()> take() { return std::exchange(onEnd_, nullptr); }

private:
    std::shared_ptr<RelayLoop> to_;
    RelayLoop* home_;
    std::function<void()> onEnd_;
};

// A tunnel on its way between two loops, with all it keeps. Whatever becomes
// of it on the way, its descriptors are closed (the server's first), its slot
// is given back and its end callback runs at home: members go in the reverse
// of this order.
struct MovingTunnel {
    PendingEnd end;
    ConnectionSlot slot;
    ReleasedSocket conn1;
    ReleasedSocket conn2;
    Held toLocal;
    Held toServer;
    Placement placement;
};

// The two copy directions of one tunnel, driven by readiness callbacks rather
// than coroutines: an idle tunnel then costs two pending waits and this
// object. Each pending wait holds a reference; the last one frees it. The
// tunnel owns both connections until it ends or moves to another loop.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    // home: the serving loop the tunnel started on, which it comes back to.
    Relay(std::shared_ptr<RelayLoop> loop, RelayLoop& home, asio::ip::tcp::socket conn1, asio::ip::tcp::socket conn2,
          ConnectionSlot slot, std::function<void()> onEnd);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // A tunnel that starts relaying on the home loop.
    void start();
    // A tunnel that arrives on the loop it was sent to goes on where it stopped.
    static void resume(MovingTunnel tunnel);

private:
    void pump(Direction& d);
    void waitToWrite(Direction& d);
    void watchReset(Direction& d);
    template <asio::ip::tcp::socket::wait_type Kind>
    void wait(Direction& d, asio::ip::tcp::socket& socket);
    std::error_code outcome(asio::ip::tcp::socket::wait_type kind, std::error_code error) const;

    // Whether the tunnel left for another loop before d's next read.
    bool moveIfDue(Direction& d);
    void moveTo(RelayLoop& target);
    void finish();
    asio::ip::tcp::socket* toLinger();
    // Closes what is still open, then gives back the slot and runs the end
    // callback: the tunnel's last step, after any linger.
    void closed();

    std::shared_ptr<RelayLoop> loop_;
    RelayLoop& home_;  // held with loop_, as the set holds both
    asio::ip::tcp::socket conn1_;
    asio::ip::tcp::socket conn2_;
    ConnectionSlot slot_;
    std::function<void()> onEnd_;
    // Declared before the directions, so their pipes go back before the pool
    // closes its idle ones.
    PipePoolUser poolUser_;
    Direction toLocal_;
    Direction toServer_;
    Placement placement_;
    bool ended_ = false;
};

// Runs the end callback of a tunnel that ended on `here` on its home loop, and
// lets it go there: whoever gave it expects both on that loop.
void endAtHome(RelayLoop& here, RelayLoop& home, std::function<void()> onEnd);
