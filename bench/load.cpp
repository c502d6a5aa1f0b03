// The load tool: stand-in servers and traffic drivers for measuring the tunnel
// client against a direct connection and other TCP relays.
//
// Every connection to a server starts with a mode byte:
//   'e'          echo everything back, the mode byte included
//   'u' <count>  upload: take <count> bytes, then answer with <count>
//   'd' <count>  download: send <count> bytes
// <count> is 8 bytes in host order; both ends run on one machine. The relay
// stand-in first takes the 20-byte tunnel request. Servers close a connection
// only when its peer ends it, so the driver always closes first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char echoMode = 'e';
constexpr char uploadMode = 'u';
constexpr char downloadMode = 'd';
constexpr std::size_t countSize = sizeof(std::uint64_t);
constexpr std::string_view requestPrefix = "CONN";
constexpr std::size_t idSize = 16;
constexpr std::size_t requestSize = 20;
constexpr std::uint16_t relayPort = 4000;
constexpr std::size_t ioSize = 256 * 1024;

constexpr std::string_view usage = R"(usage: load ROLE [--option value ...]

servers (127.0.0.1 only; they run until killed):
  server  --port P                     sink, source or echo, as each connection asks
  relay   [--port 4000] [--id ID]      the same behind the 20-byte tunnel request
                                       ("CONN" + 16-byte id, checked against --id
                                       when given); also on [::1] when it can

drivers (print one "name key=value ..." line per result, exit 1 on any fault):
  upload     --port P --bytes N        N bytes through one connection to a sink
  download   --port P --bytes N        N bytes from a source
  pingpong   --port P --seconds S [--size 64] [--bulk-first 0]
                                       echo round trips one after another;
                                       with --bulk-first, that many bytes echoed
                                       in 64K pieces before them
  short      --port P --seconds S [--workers W]
                                       connect, 1 byte echoed, close, again
  concurrent --port P --connections C [--push 64K] [--burst 256] [--pause]
                                       C tunnels with one echo each, held open;
                                       then --push bytes each way on every one;
                                       --pause waits for a line on standard
                                       input after "held" and after "pushed"

common: --timeout S (default 60) bounds every wait. Sizes take K, M, G (binary).
)";

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "load: %s\n", message.c_str());
    std::exit(1);
}

std::string errnoText(std::string_view step, int error = errno)
{
    return std::string(step) + ": " + std::strerror(error);
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// Whole lines, flushed at once: the script reads them while the tool waits.
void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// "--name value" or "--name=value" after the role; a name followed by another
// option or by nothing is a flag.
class Options {
public:
    Options(int argc, char** argv)
    {
        for (int i = 2; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg.rfind("--", 0) != 0 || arg.size() == 2)
                fail("unexpected argument: " + arg);
            arg.erase(0, 2);
            if (auto equals = arg.find('='); equals != std::string::npos)
                values_[arg.substr(0, equals)] = arg.substr(equals + 1);
            else if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0)
                values_[arg] = argv[++i];
            else
                values_[arg] = std::nullopt;
        }
    }

    std::optional<std::string> text(const std::string& name)
    {
        auto found = values_.find(name);
        if (found == values_.end())
            return std::nullopt;
        if (!found->second)
            fail("--" + name + " needs a value");
        std::string value = *found->second;
        values_.erase(found);
        return value;
    }

    bool flag(const std::string& name)
    {
        auto found = values_.find(name);
        if (found == values_.end())
            return false;
        if (found->second)
            fail("--" + name + " takes no value");
        values_.erase(found);
        return true;
    }

    std::uint64_t size(const std::string& name, std::optional<std::uint64_t> fallback = std::nullopt)
    {
        std::optional<std::string> value = text(name);
        if (!value) {
            if (!fallback)
                fail("--" + name + " is required");
            return *fallback;
        }
        char* end = nullptr;
        errno = 0;
        std::uint64_t number = std::strtoull(value->c_str(), &end, 10);
        const std::string suffix = end;
        std::uint64_t scale = 1;
        if (suffix == "K" || suffix == "k")
            scale = 1ull << 10;
        else if (suffix == "M" || suffix == "m")
            scale = 1ull << 20;
        else if (suffix == "G" || suffix == "g")
            scale = 1ull << 30;
        else if (!suffix.empty())
            fail("--" + name + ": not a size: " + *value);
        if (errno != 0 || end == value->c_str() || number > UINT64_MAX / scale)
            fail("--" + name + ": not a size: " + *value);
        return number * scale;
    }

    double seconds(const std::string& name, double fallback)
    {
        std::optional<std::string> value = text(name);
        if (!value)
            return fallback;
        char* end = nullptr;
        double number = std::strtod(value->c_str(), &end);
        if (end == value->c_str() || *end != '\0' || !(number > 0))
            fail("--" + name + ": not a positive number of seconds: " + *value);
        return number;
    }

    std::uint16_t port(std::optional<std::uint16_t> fallback = std::nullopt)
    {
        std::uint64_t number = size("port", fallback);
        if (number == 0 || number > 65535)
            fail("--port: out of range");
        return static_cast<std::uint16_t>(number);
    }

    // Every option must have been used: a misspelt one is an error, not a default.
    void finish() const
    {
        if (!values_.empty())
            fail("unknown option --" + values_.begin()->first);
    }

private:
    std::map<std::string, std::optional<std::string>> values_;
};

void raiseFdLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void setNoDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// An empty Fd with the reason in error when the address cannot be had.
Fd listenOn(int family, std::uint16_t port, std::string& error)
{
    Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = errnoText("socket");
        return {};
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        const sockaddr_in address = loopback(port);
        rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // The kernel caps the backlog at its own maximum; bursts of thousands of
    // connections must not be dropped here.
    if (rc != 0 || ::listen(fd.get(), 65535) != 0) {
        error = errnoText(rc != 0 ? "bind" : "listen");
        return {};
    }
    return fd;
}

// One process serves every connection from one thread, so it needs no locks.
class Server {
public:
    Server(std::vector<Fd> listeners, bool takesRequest, std::string expectedId)
        : epoll_(::epoll_create1(EPOLL_CLOEXEC)), listeners_(std::move(listeners)), takesRequest_(takesRequest),
          expectedId_(std::move(expectedId)), buffer_(ioSize), source_(ioSize, 's')
    {
        if (!epoll_)
            fail(errnoText("epoll_create1"));
        for (const Fd& listener : listeners_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listener.get();
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0)
                fail(errnoText("epoll_ctl"));
        }
    }

    [[noreturn]] void run()
    {
        std::vector<epoll_event> events(512);
        for (;;) {
            const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
            if (n < 0 && errno != EINTR)
                fail(errnoText("epoll_wait"));
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (isListener(fd)) {
                    acceptAll(fd);
                    continue;
                }
                auto found = peers_.find(fd);
                if (found != peers_.end() && !onEvent(*found->second, events[i].events))
                    peers_.erase(found);
            }
        }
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

    void acceptAll(int listenFd)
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
            auto peer = std::make_unique<Peer>();
            peer->phase = takesRequest_ ? Phase::request : Phase::mode;
            epoll_event event{};
            event.events = peer->events;
            event.data.fd = fd.get();
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0)
                fail(errnoText("epoll_ctl"));
            const int key = fd.get();
            peer->fd = std::move(fd);
            peers_[key] = std::move(peer);
        }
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
    std::vector<Fd> listeners_;
    bool takesRequest_;
    std::string expectedId_;
    std::unordered_map<int, std::unique_ptr<Peer>> peers_;
    std::vector<char> buffer_;
    std::vector<char> source_;
};

int runServer(Options& options)
{
    const std::uint16_t port = options.port();
    options.finish();
    std::string error;
    std::vector<Fd> listeners;
    listeners.push_back(listenOn(AF_INET, port, error));
    if (!listeners.back())
        fail(format("listen 127.0.0.1:%u: ", port) + error);
    Server(std::move(listeners), false, "").run();
}

int runRelay(Options& options)
{
    const std::uint16_t port = options.port(relayPort);
    const std::string id = options.text("id").value_or("");
    options.finish();
    if (!id.empty() && id.size() != idSize)
        fail(format("--id must be %zu bytes", idSize));
    std::string error;
    std::vector<Fd> listeners;
    listeners.push_back(listenOn(AF_INET, port, error));
    if (!listeners.back())
        fail(format("listen 127.0.0.1:%u: ", port) + error);
    // The client dials every address "localhost" has; where that includes ::1
    // the stand-in must answer there too.
    if (Fd v6 = listenOn(AF_INET6, port, error))
        listeners.push_back(std::move(v6));
    Server(std::move(listeners), true, id).run();
}

// A blocking connection whose every send, receive and connect gives up after
// the timeout.
Fd dial(std::uint16_t port, double timeout, std::string& error)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = errnoText("socket");
        return {};
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout);
    limit.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(limit.tv_sec)) * 1e6);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setNoDelay(fd.get());
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errnoText(format("connect 127.0.0.1:%u", port));
        return {};
    }
    return fd;
}

Fd dialOrFail(std::uint16_t port, double timeout)
{
    std::string error;
    Fd fd = dial(port, timeout, error);
    if (!fd)
        fail(error);
    return fd;
}

std::string ioError(const char* step)
{
    return errno == EAGAIN || errno == EWOULDBLOCK ? std::string(step) + ": timed out" : errnoText(step);
}

bool sendAll(int fd, const char* data, std::size_t n, std::string& error)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            error = ioError("send");
            return false;
        }
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, char* data, std::size_t n, std::string& error)
{
    const std::size_t wanted = n;
    while (n > 0) {
        const ssize_t got = ::recv(fd, data, n, 0);
        if (got == 0) {
            error = format("connection ended after %zu of %zu bytes", wanted - n, wanted);
            return false;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = ioError("recv");
            return false;
        }
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string header(char mode, std::uint64_t count)
{
    std::string bytes(1, mode);
    bytes.append(reinterpret_cast<const char*>(&count), countSize);
    return bytes;
}

double mibPerSecond(std::uint64_t bytes, double seconds)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

int runUpload(Options& options)
{
    const std::uint16_t port = options.port();
    const std::uint64_t bytes = options.size("bytes");
    const double timeout = options.seconds("timeout", 60);
    options.finish();
    Fd conn = dialOrFail(port, timeout);
    const std::vector<char> chunk(ioSize, 'u');
    std::string error;
    const auto start = Clock::now();
    const std::string request = header(uploadMode, bytes);
    if (!sendAll(conn.get(), request.data(), request.size(), error))
        fail("upload: " + error);
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!sendAll(conn.get(), chunk.data(), n, error))
            fail(format("upload: after %llu of %llu bytes: ", static_cast<unsigned long long>(bytes - left),
                        static_cast<unsigned long long>(bytes)) +
                 error);
        left -= n;
    }
    std::uint64_t taken = 0;
    if (!receiveAll(conn.get(), reinterpret_cast<char*>(&taken), countSize, error))
        fail("upload: waiting for the sink's count: " + error);
    const double seconds = secondsSince(start);
    if (taken != bytes)
        fail(format("upload: the sink took %llu bytes, not %llu", static_cast<unsigned long long>(taken),
                    static_cast<unsigned long long>(bytes)));
    say(format("upload bytes=%llu seconds=%.6f mib_per_s=%.1f", static_cast<unsigned long long>(bytes), seconds,
               mibPerSecond(bytes, seconds)));
    return 0;
}

int runDownload(Options& options)
{
    const std::uint16_t port = options.port();
    const std::uint64_t bytes = options.size("bytes");
    const double timeout = options.seconds("timeout", 60);
    options.finish();
    Fd conn = dialOrFail(port, timeout);
    std::vector<char> buffer(ioSize);
    std::string error;
    const auto start = Clock::now();
    const std::string request = header(downloadMode, bytes);
    if (!sendAll(conn.get(), request.data(), request.size(), error))
        fail("download: " + error);
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const ssize_t got = ::recv(conn.get(), buffer.data(), wanted, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            fail(format("download: after %llu of %llu bytes: ", static_cast<unsigned long long>(bytes - left),
                        static_cast<unsigned long long>(bytes)) +
                 (got == 0 ? "the connection ended" : ioError("recv")));
        }
        left -= static_cast<std::uint64_t>(got);
    }
    const double seconds = secondsSince(start);
    say(format("download bytes=%llu seconds=%.6f mib_per_s=%.1f", static_cast<unsigned long long>(bytes), seconds,
               mibPerSecond(bytes, seconds)));
    return 0;
}

int runPingPong(Options& options)
{
    const std::uint16_t port = options.port();
    const double duration = options.seconds("seconds", 1);
    const std::uint64_t size = options.size("size", 64);
    const std::uint64_t bulkFirst = options.size("bulk-first", 0);
    const double timeout = options.seconds("timeout", 60);
    options.finish();
    if (size < 1 + sizeof(std::uint64_t) || size > ioSize)
        fail(format("--size must be between %zu and %zu", 1 + sizeof(std::uint64_t), ioSize));
    Fd conn = dialOrFail(port, timeout);
    std::vector<char> message(size), reply(size);
    std::vector<std::uint32_t> nanos;
    nanos.reserve(1 << 20);
    std::string error;
    // Bulk before the round trips: a middleman that treats bulk tunnels
    // apart must notice when the traffic turns interactive again.
    if (bulkFirst > 0) {
        std::vector<char> piece(64 << 10), back(piece.size());
        piece[0] = echoMode;
        for (std::uint64_t sent = 0; sent < bulkFirst; sent += piece.size()) {
            piece[piece.size() - 1] = static_cast<char>(sent >> 16);
            if (!sendAll(conn.get(), piece.data(), piece.size(), error) ||
                !receiveAll(conn.get(), back.data(), back.size(), error))
                fail("pingpong: bulk first: " + error);
            if (back != piece)
                fail("pingpong: bulk first came back changed");
        }
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    std::uint64_t round = 0;
    for (auto now = start; now < deadline; ++round) {
        // Each message differs, so a stale or mixed-up echo shows.
        message[0] = echoMode;
        std::memcpy(&message[1], &round, sizeof round);
        for (std::size_t i = 1 + sizeof round; i < size; ++i)
            message[i] = static_cast<char>(round + i);
        if (!sendAll(conn.get(), message.data(), size, error) || !receiveAll(conn.get(), reply.data(), size, error))
            fail(format("pingpong: round trip %llu: ", static_cast<unsigned long long>(round)) + error);
        const auto then = Clock::now();
        if (reply != message)
            fail(format("pingpong: round trip %llu came back changed", static_cast<unsigned long long>(round)));
        nanos.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(then - now).count(), UINT32_MAX)));
        now = then;
    }
    const double seconds = secondsSince(start);
    auto percentile = [&](double p) {
        const std::size_t at =
            std::min(nanos.size() - 1, static_cast<std::size_t>(p * static_cast<double>(nanos.size())));
        std::nth_element(nanos.begin(), nanos.begin() + static_cast<std::ptrdiff_t>(at), nanos.end());
        return nanos[at] / 1000.0;
    };
    const double p50 = percentile(0.50);
    const double p99 = percentile(0.99);
    say(format("pingpong round_trips=%zu seconds=%.3f per_s=%.0f p50_us=%.1f p99_us=%.1f", nanos.size(), seconds,
               static_cast<double>(nanos.size()) / seconds, p50, p99));
    return 0;
}

int runShort(Options& options)
{
    const std::uint16_t port = options.port();
    const double duration = options.seconds("seconds", 1);
    const std::uint64_t workers = options.size("workers", 1);
    const double timeout = options.seconds("timeout", 60);
    options.finish();
    if (workers == 0 || workers > 1024)
        fail("--workers must be between 1 and 1024");
    std::atomic<std::uint64_t> tunnels{0}, failures{0};
    std::mutex errorLock;
    std::string firstError;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    // A worker stops at its first failure: one report is enough, a flood is not.
    auto work = [&] {
        std::string error;
        while (Clock::now() < deadline) {
            Fd conn = dial(port, timeout, error);
            char echoed = 0;
            if (conn && sendAll(conn.get(), &echoMode, 1, error) && receiveAll(conn.get(), &echoed, 1, error) &&
                echoed == echoMode) {
                ++tunnels;
                continue;
            }
            if (error.empty())
                error = format("echo came back as 0x%02x", static_cast<unsigned char>(echoed));
            ++failures;
            std::lock_guard lock(errorLock);
            if (firstError.empty())
                firstError = error;
            return;
        }
    };
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < workers; ++i)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = secondsSince(start);
    say(format("short workers=%llu tunnels=%llu seconds=%.3f per_s=%.0f failures=%llu",
               static_cast<unsigned long long>(workers), static_cast<unsigned long long>(tunnels.load()), seconds,
               static_cast<double>(tunnels.load()) / seconds, static_cast<unsigned long long>(failures.load())));
    if (failures > 0)
        fail("short: " + firstError);
    return 0;
}

// The bytes every tunnel sends, different per tunnel, so an echo that crossed
// tunnels shows.
class Pattern {
public:
    Pattern() : table_(tableSize)
    {
        std::uint64_t state = 0x9e3779b97f4a7c15ull;
        for (char& c : table_) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state);
        }
    }

    void fill(std::size_t tunnel, std::uint64_t offset, char* out, std::size_t n) const
    {
        std::size_t at = static_cast<std::size_t>((tunnel * 4099 + offset) % tableSize);
        for (std::size_t done = 0; done < n;) {
            const std::size_t take = std::min(n - done, tableSize - at);
            std::memcpy(out + done, &table_[at], take);
            done += take;
            at = 0;
        }
        if (offset == 0 && n > 0)
            out[0] = echoMode;
    }

private:
    static constexpr std::size_t tableSize = 1 << 20;
    std::vector<char> table_;
};

// Many nonblocking tunnels on one epoll; each one sends its pattern and checks
// the echo until it has carried its target both ways.
class Crowd {
public:
    Crowd(std::uint16_t port, std::size_t count, std::size_t burst, double timeout)
        : port_(port), burst_(burst), timeout_(timeout), epoll_(::epoll_create1(EPOLL_CLOEXEC)), tunnels_(count),
          scratch_(ioSize), expected_(ioSize)
    {
        if (!epoll_)
            fail(errnoText("epoll_create1"));
    }

    // Returns once every tunnel has carried greeting bytes both ways.
    void open(std::uint64_t greeting)
    {
        const auto deadline = startDeadline();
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
        const auto deadline = startDeadline();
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

    Clock::time_point startDeadline() const
    {
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_));
    }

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
        pattern_.fill(index, tunnel.received, expected_.data(), got);
        if (std::memcmp(scratch_.data(), expected_.data(), got) != 0)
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
    std::vector<char> expected_;
};

// Lets the script read memory while the tunnels are held; end of input counts
// as a line, so a vanished script never leaves the tool waiting.
void awaitLine(double timeout)
{
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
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

}  // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view role = argc > 1 ? argv[1] : "";
    if (role == "-h" || role == "--help" || role == "help") {
        std::fputs(usage.data(), stdout);
        return 0;
    }
    raiseFdLimit();
    Options options(argc, argv);
    static const std::map<std::string_view, int (*)(Options&)> roles = {
        {"server", runServer},     {"relay", runRelay}, {"upload", runUpload},         {"download", runDownload},
        {"pingpong", runPingPong}, {"short", runShort}, {"concurrent", runConcurrent},
    };
    auto found = roles.find(role);
    if (found == roles.end()) {
        std::fprintf(stderr, "%s%s", role.empty() ? "" : ("load: unknown role " + std::string(role) + "\n").c_str(),
                     usage.data());
        return 2;
    }
    return found->second(options);
}
