// Tunnels held open at once: what a middleman keeps per idle tunnel.
#include "roles.hpp"
#include "support.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace bench {
namespace {

// Many nonblocking tunnels on one epoll; each one sends its pattern and checks
// the echo until it has carried its target both ways.
class Crowd {
public:
    Crowd(std::uint16_t port, std::size_t count, std::size_t burst, double timeout)
        : port_(port), burst_(burst), timeout_(timeout), epoll_(::epoll_create1(EPOLL_CLOEXEC)), tunnels_(count),
          scratch_(ioSize)
    {
        if (!epoll_)
            fail(errnoText("epoll_create1"));
    }

    // Returns once every tunnel has carried greeting bytes both ways.
    void open(std::uint64_t greeting)
    {
        const auto deadline = after(timeout_);
        std::size_t next = 0, settled = 0;
        while (settled < tunnels_.size()) {
            // Connecting in bursts keeps the listeners' backlogs from overflowing.
            for (; next < tunnels_.size() && next - settled < burst_; ++next)
                start(next, greeting);
            settled += pump(deadline, "opening");
        }
    }

    void push(std::uint64_t bytes)
    {
        const auto deadline = after(timeout_);
        for (std::size_t i = 0; i < tunnels_.size(); ++i) {
            tunnels_[i].target += bytes;
            watch(i);
        }
        std::size_t settled = 0;
        while (settled < tunnels_.size())
            settled += pump(deadline, "pushing");
    }

    // Every tunnel is still open and has nothing unexpected waiting.
    void checkHeld() const
    {
        for (std::size_t i = 0; i < tunnels_.size(); ++i) {
            char c;
            const ssize_t n = ::recv(tunnels_[i].fd.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n == 0)
                fail(format("concurrent: tunnel %zu was closed while held", i));
            if (n > 0)
                fail(format("concurrent: tunnel %zu received bytes it did not send", i));
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(format("concurrent: tunnel %zu: ", i) + errnoText("recv"));
        }
    }

    std::size_t size() const { return tunnels_.size(); }

private:
    struct Tunnel {
        Fd fd;
        bool connected = false;
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint64_t target = 0;
        std::uint32_t events = 0;
        bool done() const { return connected && sent == target && received == target; }
    };

    void start(std::size_t index, std::uint64_t greeting)
    {
        Tunnel& tunnel = tunnels_[index];
        tunnel.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!tunnel.fd)
            fail(format("concurrent: tunnel %zu: ", index) + errnoText("socket"));
        setNoDelay(tunnel.fd.get());
        const sockaddr_in address = loopback(port_);
        if (::connect(tunnel.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            fail(format("concurrent: tunnel %zu: ", index) + errnoText("connect"));
        tunnel.target = greeting;
        epoll_event event{};
        event.events = tunnel.events = EPOLLOUT;
        event.data.u64 = index;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, tunnel.fd.get(), &event) != 0)
            fail(errnoText("epoll_ctl"));
    }

    // Handles one batch of events; returns how many tunnels reached their target.
    std::size_t pump(Clock::time_point deadline, const char* phase)
    {
        epoll_event events[1024];
        const int n = ::epoll_wait(epoll_.get(), events, 1024, 200);
        if (n < 0 && errno != EINTR)
            fail(errnoText("epoll_wait"));
        std::size_t settled = 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t index = events[i].data.u64;
            if (step(index, events[i].events) && tunnels_[index].done())
                ++settled;
        }
        if (Clock::now() > deadline) {
            const auto busy =
                std::count_if(tunnels_.begin(), tunnels_.end(), [](const Tunnel& t) { return t.fd && !t.done(); });
            fail(format("concurrent: timed out %s, %zd tunnels unfinished", phase, static_cast<ssize_t>(busy)));
        }
        return settled;
    }

    // True when the tunnel moved on; it fails the run on any fault.
    bool step(std::size_t index, std::uint32_t events)
    {
        Tunnel& tunnel = tunnels_[index];
        if (tunnel.done())
            return false;
        if (!tunnel.connected) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(tunnel.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0)
                fail(format("concurrent: tunnel %zu: ", index) + errnoText("connect", error));
            tunnel.connected = true;
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && tunnel.received < tunnel.target)
            receive(index);
        if ((events & EPOLLOUT) && tunnel.sent < tunnel.target)
            send(index);
        watch(index);
        return true;
    }

    void receive(std::size_t index)
    {
        Tunnel& tunnel = tunnels_[index];
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(tunnel.target - tunnel.received, scratch_.size()));
        const ssize_t n = ::recv(tunnel.fd.get(), scratch_.data(), wanted, 0);
        if (n == 0)
            fail(format("concurrent: tunnel %zu ended after %llu of %llu echoed bytes", index,
                        static_cast<unsigned long long>(tunnel.received),
                        static_cast<unsigned long long>(tunnel.target)));
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            fail(format("concurrent: tunnel %zu: ", index) + errnoText("recv"));
        }
        const auto got = static_cast<std::size_t>(n);
        if (!pattern_.matches(index, tunnel.received, scratch_.data(), got))
            fail(format("concurrent: tunnel %zu: the echo differs from what was sent near byte %llu", index,
                        static_cast<unsigned long long>(tunnel.received)));
        tunnel.received += got;
    }

    void send(std::size_t index)
    {
        Tunnel& tunnel = tunnels_[index];
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(tunnel.target - tunnel.sent, scratch_.size()));
        pattern_.fill(index, tunnel.sent, scratch_.data(), n);
        const ssize_t sent = ::send(tunnel.fd.get(), scratch_.data(), n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            fail(format("concurrent: tunnel %zu: ", index) + errnoText("send"));
        }
        tunnel.sent += static_cast<std::uint64_t>(sent);
    }

    void watch(std::size_t index)
    {
        Tunnel& tunnel = tunnels_[index];
        std::uint32_t wanted = 0;
        if (!tunnel.connected || tunnel.sent < tunnel.target)
            wanted |= EPOLLOUT;
        if (tunnel.connected && tunnel.received < tunnel.target)
            wanted |= EPOLLIN;
        if (wanted == tunnel.events)
            return;
        epoll_event event{};
        event.events = wanted;
        event.data.u64 = index;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, tunnel.fd.get(), &event) != 0)
            fail(errnoText("epoll_ctl"));
        tunnel.events = wanted;
    }

    std::uint16_t port_;
    std::size_t burst_;
    double timeout_;
    Fd epoll_;
    std::vector<Tunnel> tunnels_;
    Pattern pattern_;
    std::vector<char> scratch_;
};

// Lets the script read memory while the tunnels are held; end of input counts
// as a line, so a vanished script never leaves the tool waiting.
void awaitLine(double timeout)
{
    const auto deadline = after(timeout);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            fail("concurrent: no line on standard input in time");
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(std::min<std::int64_t>(left, 1000))) <= 0)
            continue;
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0 || c == '\n')
            return;
    }
}

}  // namespace

int runConcurrent(Options& options)
{
    const std::uint16_t port = options.port();
    const std::uint64_t connections = options.size("connections");
    const std::uint64_t push = options.size("push", 64 * 1024);
    const std::uint64_t burst = options.size("burst", 256);
    const bool pause = options.flag("pause");
    const double timeout = options.seconds("timeout", 60);
    options.finish();
    if (connections == 0 || burst == 0)
        fail("--connections and --burst must be positive");
    constexpr std::uint64_t greeting = 64;
    Crowd crowd(port, static_cast<std::size_t>(connections), static_cast<std::size_t>(burst), timeout);

    auto start = Clock::now();
    crowd.open(greeting);
    say(format("held connections=%zu seconds=%.3f", crowd.size(), secondsSince(start)));
    if (pause)
        awaitLine(600);
    crowd.checkHeld();
    if (push > 0) {
        start = Clock::now();
        crowd.push(push);
        say(format("pushed connections=%zu bytes_each_way=%llu seconds=%.3f", crowd.size(),
                   static_cast<unsigned long long>(push), secondsSince(start)));
        if (pause)
            awaitLine(600);
        crowd.checkHeld();
    }
    say(format("closed connections=%zu", crowd.size()));
    return 0;
}

}  // namespace bench
