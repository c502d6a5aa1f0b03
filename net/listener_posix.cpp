#include "listener.hpp"

#include "completion.hpp"
#include "descriptor_budget.hpp"
#include "net_error.hpp"
#include "open_file_limit.hpp"
#include "output.hpp"
#include "socket_options.hpp"

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using asio::ip::tcp;

// Linux's accept hands out a connection that was reset while it waited in the
// backlog; it carries the reset as a pending error.
bool failedWhileQueued(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

}  // namespace

AcceptStep acceptStepAfter(int error)
{
    switch (error) {
    case EAGAIN:
        return AcceptStep::waitForConnection;  // EWOULDBLOCK too on Linux
    // Interrupted, or the queued connection's own failure, which Linux passes
    // on (accept(2)): the next connection may be fine.
    case EINTR:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return AcceptStep::retryAtOnce;
    // The listener itself is broken: no retry can mend it.
    case EBADF:
    case EINVAL:
    case ENOTSOCK: return AcceptStep::end;
    // Out of resources, or unknown (a security module's EPERM): retrying at
    // once would spin.
    default: return AcceptStep::pauseAndRetry;
    }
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

IncomingConnection::~IncomingConnection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<tcp::socket> IncomingConnection::open()
{
    const int fd = std::exchange(fd_, -1);
    if (fd < 0)
        return std::nullopt;
    if (failedWhileQueued(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    tcp::socket conn(loop_);
    if (const std::error_code error = adoptSocket(conn, origin_->protocol, fd)) {
        asio::co_spawn(loop_,
                       asyncPrintLine("Error accepting connection:",
                                      describeError("accept", origin_->address, systemCause("epoll_ctl", error))),
                       asio::detached);
        return std::nullopt;
    }
    return conn;
}

asio::awaitable<void> acceptIncoming(tcp::acceptor listener, IncomingHandler handOn, LoopPicker pick)
{
    auto executor = co_await asio::this_coro::executor;
    std::error_code ignored;
    const tcp::endpoint local = listener.local_endpoint(ignored);
    const std::string address = formatEndpoint(local);
    // Shared with the connections on their way, which may outlive the loop.
    const auto origin =
        std::make_shared<const IncomingConnection::Origin>(IncomingConnection::Origin{local.protocol(), address});
    AcceptBackoff backoff(executor);
    // Nothing but this loop's tunnels opens descriptors from here on, and
    // they take them from the budget first.
    const std::uint64_t limit = openFileLimit();
    const auto budget = std::make_shared<DescriptorBudget>(limit == 0 ? 0 : countOpenDescriptors(limit),
                                                           [] { return openFileLimit(); });
    // Until an accept finds the queue empty, each connection accepted may have
    // waited behind others.
    bool queueWasEmpty = true;
    for (unsigned accepted = 1;; ++accepted) {
        // A long burst of arrivals must not starve the running connections.
        if (accepted % 64 == 0)
            co_await asio::post(executor, asio::use_awaitable);
        // Past the limit, connections wait in the backlog rather than be
        // accepted only for their dial to fail.
        ConnectionSlot slot = co_await budget->lease(descriptorsPerConnection, DescriptorBudget::Use::ordinary);

        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            const AcceptStep step = acceptStepAfter(error);
            if (step == AcceptStep::waitForConnection) {
                // Only an empty queue ends a shortage: accepts that succeed
                // between failures only took descriptors that others freed.
                backoff.reset();
                slot.release();
                queueWasEmpty = true;
                co_await listener.async_wait(tcp::acceptor::wait_read, noThrow);
                continue;
            }
            if (step == AcceptStep::retryAtOnce)
                continue;
            co_await asyncPrintLine("Error accepting connection:",
                                    describeError("accept", address, systemCause("accept4", error)));
            if (step == AcceptStep::end)
                co_return;
            co_await backoff.pause();
            continue;
        }
        // The rest is done on the loop that serves the connection, so that
        // this one only accepts.
        ServingPlace serving = pick ? pick(std::exchange(queueWasEmpty, false)) : ServingPlace{executor, {}};
        handOn(IncomingConnection(std::move(serving), std::move(slot), fd, origin));
    }
}
