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

namespace {

// An accepted descriptor on its way to the loop that serves it: closed if
// that loop stops before it arrives.
class Accepted {
public:
    explicit Accepted(int fd) : fd_(fd) {}
    Accepted(Accepted&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Accepted& operator=(Accepted&&) = delete;
    ~Accepted()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// What every hand-over of one listener shares.
struct HandOverContext {
    ConnectionHandler handler;
    tcp protocol;
    std::string address;
};

// Takes an accepted connection onto the loop this runs on, and hands it on.
void handOver(const asio::any_io_executor& loop, Accepted accepted, ConnectionSlot slot, const HandOverContext& context)
{
    if (failedWhileQueued(accepted.get()))
        return;
    tcp::socket conn(loop);
    if (const std::error_code error = adoptSocket(conn, context.protocol, accepted.release())) {
        asio::co_spawn(loop,
                       asyncPrintLine("Error accepting connection:",
                                      describeError("accept", context.address, systemCause("epoll_ctl", error))),
                       asio::detached);
        return;
    }
    context.handler(std::move(conn), std::move(slot));
}

}  // namespace

asio::awaitable<void> acceptConnections(tcp::acceptor listener, ConnectionHandler handOn, LoopPicker pick)
{
    auto executor = co_await asio::this_coro::executor;
    std::error_code ignored;
    const tcp::endpoint local = listener.local_endpoint(ignored);
    const std::string address = formatEndpoint(local);
    // Shared with the connections on their way, which may outlive the loop.
    const auto context =
        std::make_shared<const HandOverContext>(HandOverContext{std::move(handOn), local.protocol(), address});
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
        slot.holdPlace(std::move(serving.place));
        // Nothing of the hand-over waits, so a connection kept here is handed
        // on at once; others go as a plain handler rather than a coroutine:
        // this thread allocates once, and the serving loop's thread frees it.
        if (serving.loop == executor) {
            handOver(executor, Accepted(fd), std::move(slot), *context);
            continue;
        }
        asio::post(serving.loop,
                   [loop = serving.loop, accepted = Accepted(fd), slot = std::move(slot), context]() mutable {
                       handOver(loop, std::move(accepted), std::move(slot), *context);
                   });
    }
}
