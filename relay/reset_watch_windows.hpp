#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/windows/object_handle.hpp>
#include <memory>

// Tells when a connection's peer has reset it, even while its bytes wait
// unread: a zero-byte receive would complete at once for those bytes, and
// again each time it was restarted. The system signals the end of the
// connection; the watch then checks whether it was a reset. Held only while
// a direction waits for its destination to take bytes.
class ResetWatch {
public:
    // Null where the system cannot watch the socket.
    static std::unique_ptr<ResetWatch> open(asio::ip::tcp::socket& socket);
    ~ResetWatch();
    ResetWatch(const ResetWatch&) = delete;
    ResetWatch& operator=(const ResetWatch&) = delete;

    // Completes once the peer has ended the connection, either way.
    template <typename Handler>
    void onEnd(Handler&& handler)
    {
        signal_.async_wait(std::forward<Handler>(handler));
    }

    // Whether the peer has reset the connection (not merely ended its stream).
    bool reset();

private:
    ResetWatch(asio::ip::tcp::socket& socket, asio::windows::object_handle signal);

    asio::ip::tcp::socket& socket_;
    asio::windows::object_handle signal_;
};
