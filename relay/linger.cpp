#include "linger.hpp"

#include "socket_options.hpp"

#include <array>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <utility>

using asio::ip::tcp;

namespace {

// Reads taken in one turn before the loop's other work gets its turn.
constexpr int readsPerTurn = 16;

class Linger : public std::enable_shared_from_this<Linger> {
public:
    Linger(tcp::socket conn, std::function<void()> closed)
        : closed_(std::move(closed)), timer_(conn.get_executor()), conn_(std::move(conn))
    {
    }

    void start()
    {
        // The end goes after every byte already queued; pending waits of the
        // tunnel end now.
        std::error_code error;
        conn_.cancel(error);
        conn_.shutdown(tcp::socket::shutdown_send, error);
        // Asio's reads would wait on a socket it does not know to be
        // non-blocking, as one adopted from another loop.
        if (!error && !conn_.non_blocking())
            conn_.non_blocking(true, error);
        if (error)
            return close();
        timer_.expires_after(lingerTime);
        timer_.async_wait([self = shared_from_this()](std::error_code waited) {
            if (waited != asio::error::operation_aborted)
                self->close();
        });
        waitToRead();
    }

private:
    void waitToRead()
    {
        conn_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code error) {
            if (!self->closed_ || error == asio::error::operation_aborted)
                return;
            if (error)
                return self->close();
            self->discard();
        });
    }

    // The bytes are read on this thread, so a buffer on the stack serves.
    void discard()
    {
        std::array<char, 16384> scratch;
        for (int read = 0; read < readsPerTurn; ++read) {
            std::error_code error;
            conn_.receive(asio::buffer(scratch), 0, error);
            if (error == asio::error::would_block)
                break;
            if (error)
                return close();  // the peer's end, or its failure
        }
        waitToRead();
    }

    // Runs once: the pending waits find the linger over.
    void close()
    {
        if (!closed_)
            return;
        timer_.cancel();
        closeQuietly(conn_);
        std::exchange(closed_, nullptr)();
    }

    // Declared first, so a linger let go with its loop closes conn first.
    std::function<void()> closed_;
    asio::steady_timer timer_;
    tcp::socket conn_;
};

}  // namespace

bool closeCouldLoseBytes(tcp::socket& conn)
{
    std::error_code error;
    return (conn.available(error) > 0 && !error) || holdsUnacknowledged(conn.native_handle());
}

void lingerThenClose(tcp::socket conn, std::function<void()> closed)
{
    std::make_shared<Linger>(std::move(conn), std::move(closed))->start();
}
