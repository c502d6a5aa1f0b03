#pragma once

#include "connection_slot.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// "127.0.0.1:<port>", as used to listen and in the messages.
std::string bindAddress(std::int32_t port);

struct Listener {
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::string error;  // the error description when the listener could not be opened
};

// IPv4 loopback only, no address reuse, close-on-exec, the system's maximum
// backlog.
Listener openListener(const asio::any_io_executor& executor, std::int32_t port);

// The same on any address of either family. Address reuse lets a restarted
// server bind while connections of its predecessor linger in TIME_WAIT.
Listener openListener(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& address, bool reuseAddress);

// Pauses after accept failures that mean the process or system is out of
// resources, so such a failure cannot spin a core or flood the output: from
// firstAcceptBackoff, doubling up to maxAcceptBackoff, until reset.
inline constexpr std::chrono::milliseconds firstAcceptBackoff{5};
inline constexpr std::chrono::milliseconds maxAcceptBackoff{1000};

class AcceptBackoff {
public:
    explicit AcceptBackoff(const asio::any_io_executor& executor) : timer_(executor) {}

    asio::awaitable<void> pause();
    // The shortage is over.
    void reset() { next_ = firstAcceptBackoff; }

private:
    asio::steady_timer timer_;
    std::chrono::milliseconds next_ = firstAcceptBackoff;
};

// Takes each accepted connection, its TCP settings applied, with its slot, on
// the thread of the loop it was accepted onto; it must not block.
using ConnectionHandler = std::function<void(asio::ip::tcp::socket, ConnectionSlot)>;

// Names the event loop that the next accepted connection is to be served on:
// its socket is opened there, so that it never has to move. Called on the
// accept loop's thread, told whether the accept loop had no other connection
// waiting when this one came: one that came alone may stay where it was
// accepted beside the last, which may still be ending; connections that
// queue up go where fewest are served.
using LoopPicker = std::function<ServingPlace(bool cameAlone)>;

// An accepted connection on its way to the loop that is to serve it, with its
// slot: opened as a socket there, or closed unopened if it is dropped on the
// way (that loop stopped).
class IncomingConnection {
public:
    // What the connections of one listener share, for the error line of one
    // that cannot be opened.
    struct Origin {
        asio::ip::tcp protocol;
        std::string address;
    };

    // An accepted descriptor, for the loop to open (Linux).
    IncomingConnection(ServingPlace serving, ConnectionSlot slot, int fd, std::shared_ptr<const Origin> origin)
        : loop_(std::move(serving.loop)), slot_(std::move(slot)), origin_(std::move(origin)), fd_(fd)
    {
        slot_.holdPlace(std::move(serving.place));
    }
    // A socket accepted straight onto the loop (Windows).
    IncomingConnection(ServingPlace serving, ConnectionSlot slot, asio::ip::tcp::socket socket)
        : loop_(std::move(serving.loop)), slot_(std::move(slot)), socket_(std::move(socket))
    {
        slot_.holdPlace(std::move(serving.place));
    }
    IncomingConnection(IncomingConnection&& other) noexcept
        : loop_(std::move(other.loop_)), slot_(std::move(other.slot_)), origin_(std::move(other.origin_)),
          fd_(std::exchange(other.fd_, -1)), socket_(std::move(other.socket_))
    {
    }
    IncomingConnection& operator=(IncomingConnection&&) = delete;
    ~IncomingConnection();

    const asio::any_io_executor& loop() const { return loop_; }
    ConnectionSlot& slot() { return slot_; }

    // On the loop's thread, once: the socket, or none for a connection that
    // was reset while it queued, or that the loop could not take (reported).
    std::optional<asio::ip::tcp::socket> open();

private:
    asio::any_io_executor loop_;
    ConnectionSlot slot_;
    std::shared_ptr<const Origin> origin_;
    int fd_ = -1;
    std::optional<asio::ip::tcp::socket> socket_;
};

// Takes each accepted connection on the accept loop's thread and carries it
// to its loop (a connection kept on the accept loop may be opened at once);
// it must not block.
using IncomingHandler = std::function<void(IncomingConnection)>;

// Accepts, with the pause above after a lack of resources, and skips
// connections that were reset while they waited in the backlog. On Linux it
// accepts only while the open-file limit leaves room for the connection, the
// one its handler dials and a reserve for name lookups; other connections wait
// in the backlog until a slot it handed out is given back. It returns only
// after reporting a failure that retrying cannot heal: the process can no
// longer serve. Without a picker, connections stay on the accept loop.
asio::awaitable<void> acceptIncoming(asio::ip::tcp::acceptor listener, IncomingHandler handler, LoopPicker pick = {});

// The same, each connection opened on its loop and handed to handler there.
asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor listener, ConnectionHandler handler,
                                        LoopPicker pick = {});

// What the accept loop does after an accept fails with the system's error
// number (errno on Linux, a Winsock or Windows code on Windows).
enum class AcceptStep {
    waitForConnection,  // the queue is empty (Linux only)
    retryAtOnce,        // silently: the failure was the queued connection's own
    pauseAndRetry,      // reported: out of resources, or an error it does not know
    end,                // reported: the listener is broken for good
};
AcceptStep acceptStepAfter(int error);
