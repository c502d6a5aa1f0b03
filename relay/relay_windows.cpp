#include "relay.hpp"

#include "socket_options.hpp"

#include <array>
#include <asio/write.hpp>
#include <memory>

namespace {

using asio::ip::tcp;

// The two copy directions of one tunnel with Asio's own reads and writes, for
// systems without the readiness-driven path: each direction reads a chunk and
// writes it whole before it reads again.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(tcp::socket conn1, tcp::socket conn2, ConnectionSlot slot, std::function<void()> onEnd)
        : conn1_(std::move(conn1)), conn2_(std::move(conn2)), slot_(std::move(slot)), onEnd_(std::move(onEnd))
    {
    }

    void start()
    {
        read(toLocal_);
        read(toServer_);
    }

private:
    struct Direction {
        Direction(tcp::socket& source, tcp::socket& destination) : from(source), to(destination) {}
        tcp::socket& from;
        tcp::socket& to;
        std::array<char, copyBufferSize> buffer;
    };

    void read(Direction& d)
    {
        d.from.async_read_some(asio::buffer(d.buffer),
                               [self = shared_from_this(), &d](std::error_code error, std::size_t size) {
                                   if (error || self->ended_)
                                       return self->finish();
                                   self->write(d, size);
                               });
    }

    void write(Direction& d, std::size_t size)
    {
        asio::async_write(d.to, asio::buffer(d.buffer.data(), size),
                          [self = shared_from_this(), &d](std::error_code error, std::size_t) {
                              if (error || self->ended_)
                                  return self->finish();
                              self->read(d);
                          });
    }

    // The first direction to end cuts the other: the server connection is
    // closed first, then the local one. Closing cancels the pending operations.
    void finish()
    {
        if (ended_)
            return;
        ended_ = true;
        closeQuietly(conn2_);
        closeQuietly(conn1_);
        slot_.release();
        if (onEnd_)
            onEnd_();
    }

    tcp::socket conn1_;
    tcp::socket conn2_;
    ConnectionSlot slot_;
    std::function<void()> onEnd_;
    Direction toLocal_{conn2_, conn1_};
    Direction toServer_{conn1_, conn2_};
    bool ended_ = false;
};

}  // namespace

void relay(RelayLoops&, tcp::socket conn1, tcp::socket conn2, ConnectionSlot slot, std::function<void()> onEnd)
{
    std::make_shared<Relay>(std::move(conn1), std::move(conn2), std::move(slot), std::move(onEnd))->start();
}
