#include "listener.hpp"

#include "completion.hpp"
#include "net_error.hpp"
#include "output.hpp"
#include "socket_options.hpp"

#include <arpa/inet.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using asio::ip::tcp;

bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Linux's accept hands out a connection that was reset while it waited in the
// backlog; it carries the reset as a pending error.
bool failedWhileQueued(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

}  // namespace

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
    asio::steady_timer pause(executor);
    std::chrono::milliseconds backoff = firstAcceptBackoff;
    for (unsigned accepted = 1;; ++accepted) {
        // A long burst of arrivals must not starve the running connections.
        if (accepted % 64 == 0)
            co_await asio::post(executor, asio::use_awaitable);

        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Only an empty queue ends a shortage: accepts that succeed
                // between failures only took descriptors that others freed.
                backoff = firstAcceptBackoff;
                co_await listener.async_wait(tcp::acceptor::wait_read, noThrow);
                continue;
            }
            if (error == ECONNABORTED || error == EINTR)
                continue;
            co_await asyncPrintLine("Error accepting connection:",
                                    describeError("accept", address, systemCause("accept4", error)));
            if (outOfResources(error)) {
                pause.expires_after(backoff);
                co_await pause.async_wait(noThrow);
                backoff = std::min(backoff * 2, maxAcceptBackoff);
            }
            continue;
        }
        if (failedWhileQueued(fd)) {
            ::close(fd);
            continue;
        }
        tcp::socket conn(executor);
        if (const std::error_code error = adoptSocket(conn, local.protocol(), fd)) {
            ::close(fd);
            co_await asyncPrintLine("Error accepting connection:",
                                    describeError("accept", address, systemCause("epoll_ctl", error)));
            continue;
        }
        handler(std::move(conn));
    }
}

std::uint64_t raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}
