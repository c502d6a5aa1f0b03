#include "listener.hpp"

#include "completion.hpp"
#include "net_error.hpp"
#include "open_file_limit.hpp"
#include "output.hpp"
#include "socket_options.hpp"

#include <arpa/inet.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using asio::ip::tcp;

// Descriptors kept free beyond a new connection's and its dial's: a name
// lookup holds a few for a moment, and a dial may try two addresses at once.
constexpr std::uint64_t lookupReserve = 4;

bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The listener itself is broken: no retry can mend it.
bool cannotHeal(int error)
{
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP;
}

// Linux's accept hands out a connection that was reset while it waited in the
// backlog; it carries the reset as a pending error.
bool failedWhileQueued(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

// The descriptors below the lowest free one. Nothing has been closed yet when
// the accept loop starts, so these are all the process holds.
std::uint64_t descriptorsInUse(int fd)
{
    const int lowestFree = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lowestFree < 0)
        return 0;
    ::close(lowestFree);
    return static_cast<std::uint64_t>(lowestFree);
}

}  // namespace

// The process's descriptors as the accept loop counts them: those open when it
// started, and two for each slot it handed out (the connection and the one its
// handler dials) until the slot is given back. Shared with the slots, which
// may outlive the loop, and given back on whatever event loop the tunnel ended.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
public:
    static constexpr std::uint64_t perConnection = 2;

    DescriptorBudget(const asio::any_io_executor& executor, std::uint64_t atStart)
        : closed_(executor, asio::steady_timer::time_point::max()), atStart_(atStart), limit_(openFileLimit())
    {
    }

    // Whether one more connection and its dial fit under the open-file limit
    // with the reserve to spare. The limit is read again only when they do
    // not, as it seldom changes. When they do not, the loop waits for a close.
    bool roomForAnother()
    {
        if (fits())
            return true;
        limit_ = openFileLimit();
        // Said before the second look, so a give-back on another loop in
        // between either is seen here or wakes the wait.
        waiting_ = true;
        if (!fits())
            return false;
        waiting_ = false;
        return true;
    }

    // Completes once a slot has been given back.
    auto waitForClose() { return closed_.async_wait(noThrow); }

    ConnectionSlot take()
    {
        ++connections_;
        return ConnectionSlot(shared_from_this());
    }

    void giveBack()
    {
        --connections_;
        // The timer belongs to the accept loop's thread.
        if (waiting_.exchange(false))
            asio::post(closed_.get_executor(), [self = shared_from_this()] { self->closed_.cancel(); });
    }

private:
    // With no connection of its own open, none will close to make room: the
    // loop tries, and the pause after a failed accept paces it.
    bool fits() const
    {
        const std::uint64_t open = connections_;
        return limit_ == 0 || open == 0 || atStart_ + (open + 1) * perConnection + lookupReserve <= limit_;
    }

    asio::steady_timer closed_;  // never expires: cancelled when a waiting loop gets a slot back
    std::uint64_t atStart_;
    std::atomic<std::uint64_t> connections_ = 0;
    std::atomic<bool> waiting_ = false;
    std::uint64_t limit_;  // 0 when unknown
};

void ConnectionSlot::release()
{
    if (budget_)
        std::exchange(budget_, nullptr)->giveBack();
}

Listener openListener(const asio::any_io_executor& executor, const tcp::endpoint& address, bool reuseAddress)
{
    Listener result;
    auto fail = [&](const char* step, int error) {
        result.error = describeError("listen", formatEndpoint(address), systemCause(step, error));
        return std::move(result);
    };
    const int fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return fail("socket", errno);
    if (reuseAddress) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    // Linux hands every accepted connection the listener's TCP settings, so
    // they cost nothing per connection.
    applyConnectionSettings(fd);
    // The kernel caps the backlog at its configured maximum.
    if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0 || ::listen(fd, INT_MAX) != 0) {
        const int error = errno;
        const bool bound = [&] {
            sockaddr_storage actual{};
            socklen_t length = sizeof actual;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &length) != 0)
                return false;
            return actual.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(actual).sin6_port != 0
                                                : reinterpret_cast<const sockaddr_in&>(actual).sin_port != 0;
        }();
        ::close(fd);
        return fail(bound ? "listen" : "bind", error);
    }
    tcp::acceptor acceptor(executor);
    std::error_code error;
    acceptor.assign(address.protocol(), fd, error);
    if (error) {
        ::close(fd);
        return fail("listen", error.value());
    }
    result.acceptor.emplace(std::move(acceptor));
    return result;
}

asio::awaitable<void> acceptConnections(tcp::acceptor listener, ConnectionHandler handler)
{
    auto executor = co_await asio::this_coro::executor;
    std::error_code ignored;
    const tcp::endpoint local = listener.local_endpoint(ignored);
    const std::string address = formatEndpoint(local);
    AcceptBackoff backoff(executor);
    const auto budget = std::make_shared<DescriptorBudget>(executor, descriptorsInUse(listener.native_handle()));
    for (unsigned accepted = 1;; ++accepted) {
        // A long burst of arrivals must not starve the running connections.
        if (accepted % 64 == 0)
            co_await asio::post(executor, asio::use_awaitable);
        // Past the limit, connections wait in the backlog rather than be
        // accepted only for their dial to fail.
        while (!budget->roomForAnother())
            co_await budget->waitForClose();

        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Only an empty queue ends a shortage: accepts that succeed
                // between failures only took descriptors that others freed.
                backoff.reset();
                co_await listener.async_wait(tcp::acceptor::wait_read, noThrow);
                continue;
            }
            if (error == ECONNABORTED || error == EINTR)
                continue;
            co_await asyncPrintLine("Error accepting connection:",
                                    describeError("accept", address, systemCause("accept4", error)));
            if (cannotHeal(error))
                co_return;
            if (outOfResources(error))
                co_await backoff.pause();
            continue;
        }
        if (failedWhileQueued(fd)) {
            ::close(fd);
            continue;
        }
        tcp::socket conn(executor);
        if (const std::error_code error = adoptSocket(conn, local.protocol(), fd)) {
            co_await asyncPrintLine("Error accepting connection:",
                                    describeError("accept", address, systemCause("epoll_ctl", error)));
            continue;
        }
        handler(std::move(conn), budget->take());
    }
}
