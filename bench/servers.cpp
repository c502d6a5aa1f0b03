// The stand-in servers: sink, source and echo, and the relay stand-in that
// takes a tunnel request first.
#include "roles.hpp"
#include "support.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench {
namespace {

class Loop;

// Which loop serves a connection just accepted: the one that holds fewest,
// the accepting one when it is among them. The kernel spreads connections over
// the listeners by a hash, so a few long tunnels could share a loop while
// another idles; short tunnels seldom move, as the loops hold alike.
class Placement {
public:
    explicit Placement(std::vector<Loop*> loops) : loops_(std::move(loops)) {}
    Loop& place(Loop& accepting);

private:
    std::vector<Loop*> loops_;
};

// One event loop on one thread. It accepts on its own listeners, and every
// connection placed on it lives and ends here; the queue of connections
// handed over by other loops and the count it holds are all it shares.
class Loop {
public:
    Loop(std::vector<Fd> listeners, bool takesRequest, std::string expectedId)
        : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          listeners_(std::move(listeners)), takesRequest_(takesRequest), expectedId_(std::move(expectedId)),
          buffer_(ioSize), source_(ioSize, 's')
    {
        if (!epoll_ || !wake_)
            fail(errnoText(!epoll_ ? "epoll_create1" : "eventfd"));
        for (const Fd& listener : listeners_)
            add(listener.get(), EPOLLIN);
        add(wake_.get(), EPOLLIN);
    }

    [[noreturn]] void run(Placement& placement)
    {
        std::vector<epoll_event> events(512);
        for (;;) {
            const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
            if (n < 0 && errno != EINTR)
                fail(errnoText("epoll_wait"));
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_.get()) {
                    adoptHanded();
                    continue;
                }
                if (isListener(fd)) {
                    acceptAll(fd, placement);
                    continue;
                }
                auto found = peers_.find(fd);
                if (found != peers_.end() && !onEvent(*found->second, events[i].events)) {
                    peers_.erase(found);
                    held_.fetch_sub(1, std::memory_order_relaxed);
                }
            }
        }
    }

    // Connections placed here, counting those on their way.
    std::atomic<std::size_t>& held() { return held_; }

    // From another loop's thread.
    void handOver(Fd fd)
    {
        bool wasEmpty;
        {
            std::lock_guard lock(handedLock_);
            wasEmpty = handed_.empty();
            handed_.push_back(std::move(fd));
        }
        // One wake-up per batch: the loop takes the whole queue when it wakes.
        const std::uint64_t one = 1;
        if (wasEmpty && ::write(wake_.get(), &one, sizeof one) < 0 && errno != EAGAIN)
            fail(errnoText("eventfd write"));
    }

private:
    struct Peer {
        enum class Phase { request, mode, count, upload, download, echo, done };
        Fd fd;
        Phase phase;
        std::string head;  // a request or count still arriving
        char mode = 0;
        std::uint64_t count = 0;
        std::uint64_t remaining = 0;
        std::string out;  // bytes the socket has not taken yet
        std::uint32_t events = EPOLLIN;
    };
    using Phase = Peer::Phase;

    bool isListener(int fd) const
    {
        return std::any_of(listeners_.begin(), listeners_.end(), [fd](const Fd& l) { return l.get() == fd; });
    }

    void add(int fd, std::uint32_t events)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            fail(errnoText("epoll_ctl"));
    }

    void acceptAll(int listenFd, Placement& placement)
    {
        for (;;) {
            Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                if (errno == ECONNABORTED || errno == EINTR)
                    continue;
                // Out of descriptors: the report says why the driver's tunnels fail.
                std::fprintf(stderr, "load: %s\n", errnoText("accept4").c_str());
                return;
            }
            setNoDelay(fd.get());
            Loop& owner = placement.place(*this);
            if (&owner == this)
                adopt(std::move(fd));
            else
                owner.handOver(std::move(fd));
        }
    }

    void adoptHanded()
    {
        std::uint64_t count;
        if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN)
            fail(errnoText("eventfd read"));
        std::vector<Fd> handed;
        {
            std::lock_guard lock(handedLock_);
            handed.swap(handed_);
        }
        for (Fd& fd : handed)
            adopt(std::move(fd));
    }

    void adopt(Fd fd)
    {
        auto peer = std::make_unique<Peer>();
        peer->phase = takesRequest_ ? Phase::request : Phase::mode;
        add(fd.get(), peer->events);
        const int key = fd.get();
        peer->fd = std::move(fd);
        peers_[key] = std::move(peer);
    }

    // False when the connection is to be closed.
    bool onEvent(Peer& peer, std::uint32_t events)
    {
        if (events & EPOLLERR)
            return false;
        if (events & EPOLLOUT) {
            if (!peer.out.empty() ? !flush(peer) : (peer.phase == Phase::download && !sendSource(peer)))
                return false;
        }
        if ((events & (EPOLLIN | EPOLLHUP)) && peer.out.empty() && !readSome(peer))
            return false;
        watch(peer);
        return true;
    }

    bool readSome(Peer& peer)
    {
        const ssize_t n = ::recv(peer.fd.get(), buffer_.data(), buffer_.size(), 0);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (!consume(peer, buffer_.data(), static_cast<std::size_t>(n)))
            return false;
        return peer.out.empty() || flush(peer);
    }

    bool consume(Peer& peer, const char* data, std::size_t n)
    {
        while (n > 0) {
            std::size_t used = 0;
            switch (peer.phase) {
            case Phase::request:
                used = std::min(n, requestSize - peer.head.size());
                peer.head.append(data, used);
                if (peer.head.size() == requestSize) {
                    if (!requestValid(peer.head)) {
                        std::fprintf(stderr, "load: rejected tunnel request %s\n", printable(peer.head).c_str());
                        return false;
                    }
                    peer.head.clear();
                    peer.phase = Phase::mode;
                }
                break;
            case Phase::mode:
                peer.mode = data[0];
                if (peer.mode == echoMode) {
                    peer.phase = Phase::echo;  // the mode byte is echoed too
                } else if (peer.mode == uploadMode || peer.mode == downloadMode) {
                    peer.phase = Phase::count;
                    used = 1;
                } else {
                    std::fprintf(stderr, "load: unknown mode byte 0x%02x\n", static_cast<unsigned char>(peer.mode));
                    return false;
                }
                break;
            case Phase::count:
                used = std::min(n, countSize - peer.head.size());
                peer.head.append(data, used);
                if (peer.head.size() == countSize) {
                    std::memcpy(&peer.count, peer.head.data(), countSize);
                    peer.head.clear();
                    peer.remaining = peer.count;
                    peer.phase = peer.mode == uploadMode ? Phase::upload : Phase::download;
                    if (peer.phase == Phase::upload && peer.remaining == 0)
                        acknowledge(peer);
                }
                break;
            case Phase::upload:
                used = static_cast<std::size_t>(std::min<std::uint64_t>(n, peer.remaining));
                peer.remaining -= used;
                if (peer.remaining == 0)
                    acknowledge(peer);
                break;
            case Phase::echo:
                if (peer.out.empty()) {
                    const ssize_t sent = ::send(peer.fd.get(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        return false;
                    used = sent > 0 ? static_cast<std::size_t>(sent) : 0;
                }
                peer.out.append(data + used, n - used);
                used = n;
                break;
            case Phase::download:
            case Phase::done:
                used = n;  // nothing more is expected; ignore it
                break;
            }
            data += used;
            n -= used;
        }
        return true;
    }

    void acknowledge(Peer& peer)
    {
        peer.out.append(reinterpret_cast<const char*>(&peer.count), countSize);
        peer.phase = Phase::done;
    }

    bool requestValid(const std::string& request) const
    {
        return request.compare(0, requestPrefix.size(), requestPrefix) == 0 &&
               (expectedId_.empty() || request.compare(requestPrefix.size(), idSize, expectedId_) == 0);
    }

    static std::string printable(const std::string& bytes)
    {
        std::string text;
        for (unsigned char c : bytes)
            text += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : format("\\x%02x", c);
        return text;
    }

    bool flush(Peer& peer)
    {
        while (!peer.out.empty()) {
            const ssize_t sent = ::send(peer.fd.get(), peer.out.data(), peer.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            peer.out.erase(0, static_cast<std::size_t>(sent));
        }
        return true;
    }

    // At most a few buffers a turn: a reader as fast as loopback would never
    // make send wait, and the other connections would wait instead. The
    // socket stays watched for room, so the rest goes on the next turn.
    bool sendSource(Peer& peer)
    {
        for (int turn = 0; peer.remaining > 0; ++turn) {
            if (turn == 4)
                return true;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(peer.remaining, source_.size()));
            const ssize_t sent = ::send(peer.fd.get(), source_.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            peer.remaining -= static_cast<std::uint64_t>(sent);
        }
        peer.phase = Phase::done;
        return true;
    }

    // Reading pauses while echoed bytes wait, so a slow reader holds at most one
    // buffer here.
    void watch(Peer& peer)
    {
        std::uint32_t wanted = EPOLLIN;
        if (!peer.out.empty())
            wanted = EPOLLOUT;
        else if (peer.phase == Phase::download)
            wanted = EPOLLIN | EPOLLOUT;
        if (wanted == peer.events)
            return;
        epoll_event event{};
        event.events = wanted;
        event.data.fd = peer.fd.get();
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, peer.fd.get(), &event) != 0)
            fail(errnoText("epoll_ctl"));
        peer.events = wanted;
    }

    Fd epoll_;
    Fd wake_;
    std::atomic<std::size_t> held_{0};
    std::mutex handedLock_;
    std::vector<Fd> handed_;
    std::vector<Fd> listeners_;
    bool takesRequest_;
    std::string expectedId_;
    std::unordered_map<int, std::unique_ptr<Peer>> peers_;
    std::vector<char> buffer_;
    std::vector<char> source_;
};

Loop& Placement::place(Loop& accepting)
{
    Loop* fewest = &accepting;
    std::size_t least = accepting.held().load(std::memory_order_relaxed);
    for (Loop* loop : loops_) {
        const std::size_t held = loop->held().load(std::memory_order_relaxed);
        if (held < least) {
            fewest = loop;
            least = held;
        }
    }
    fewest->held().fetch_add(1, std::memory_order_relaxed);
    return *fewest;
}

// One loop per thread, each with listeners of its own on the same port
// (SO_REUSEPORT), so that accepting spreads over the threads too. Every
// listener is bound before any loop runs: once the process is seen
// listening, it listens on every thread.
[[noreturn]] void serve(std::uint16_t port, unsigned threads, bool alsoIpv6, bool takesRequest, const std::string& id)
{
    // SO_REUSEPORT would let a second instance share the port unseen; a
    // listener without it finds the port taken, as before.
    std::string error;
    if (!listenOn(AF_INET, port, false, error))
        fail(format("listen 127.0.0.1:%u: ", port) + error);
    std::vector<std::unique_ptr<Loop>> loops;
    bool ipv6 = alsoIpv6;
    for (unsigned i = 0; i < threads; ++i) {
        std::vector<Fd> listeners;
        listeners.push_back(listenOn(AF_INET, port, true, error));
        if (!listeners.back())
            fail(format("listen 127.0.0.1:%u: ", port) + error);
        // The client dials every address "localhost" has; where that includes
        // ::1 the stand-in must answer there too.
        if (ipv6) {
            Fd v6 = listenOn(AF_INET6, port, true, error);
            if (v6)
                listeners.push_back(std::move(v6));
            else if (i == 0)
                ipv6 = false;
            else
                fail(format("listen [::1]:%u: ", port) + error);
        }
        loops.push_back(std::make_unique<Loop>(std::move(listeners), takesRequest, id));
    }
    std::vector<Loop*> order;
    for (const auto& loop : loops)
        order.push_back(loop.get());
    Placement placement(std::move(order));
    std::vector<std::thread> others;
    for (unsigned i = 1; i < threads; ++i)
        others.emplace_back([loop = loops[i].get(), &placement] { loop->run(placement); });
    loops[0]->run(placement);
}

}  // namespace

int runServer(Options& options)
{
    const std::uint16_t port = options.port();
    const unsigned threads = options.threads();
    options.finish();
    serve(port, threads, false, false, "");
}

int runRelay(Options& options)
{
    const std::uint16_t port = options.port(relayPort);
    const std::string id = options.text("id").value_or("");
    const unsigned threads = options.threads();
    options.finish();
    if (!id.empty() && id.size() != idSize)
        fail(format("--id must be %zu bytes", idSize));
    serve(port, threads, true, true, id);
}

}  // namespace bench
