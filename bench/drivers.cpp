// The traffic drivers: each runs one load against a port and prints one line
// of figures.
#include "roles.hpp"
#include "support.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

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

}  // namespace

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
    const auto deadline = start + lasting(duration);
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
    const double p50 = percentileMicros(nanos, 0.50);
    const double p99 = percentileMicros(nanos, 0.99);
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
    const auto deadline = start + lasting(duration);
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

namespace {

// One thread's share of the tunnels of "many", on an epoll loop of its own:
// each tunnel sends its next message only when the last one is back.
class RoundTrips {
public:
    RoundTrips(std::uint16_t port, std::size_t size, double timeout)
        : port_(port), size_(size), timeout_(timeout), epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (!epoll_)
            fail(errnoText("epoll_create1"));
    }

    void open(std::uint32_t id)
    {
        Tunnel& tunnel = tunnels_.emplace_back();
        tunnel.id = id;
        tunnel.fd = dialOrFail(port_, timeout_);
        tunnel.message.resize(size_);
        tunnel.reply.resize(size_);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tunnels_.size() - 1;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, tunnel.fd.get(), &event) != 0)
            fail(errnoText("epoll_ctl"));
    }

    // Until the deadline; the round trips on their way then are awaited.
    void run(Clock::time_point deadline)
    {
        for (Tunnel& tunnel : tunnels_)
            send(tunnel);
        std::size_t waiting = tunnels_.size();
        const auto giveUp = deadline + lasting(timeout_);
        epoll_event events[256];
        while (waiting > 0) {
            if (Clock::now() > giveUp)
                fail(format("many: %zu echoes still missing after the timeout", waiting));
            const int n = ::epoll_wait(epoll_.get(), events, 256, 100);
            if (n < 0 && errno != EINTR)
                fail(errnoText("epoll_wait"));
            for (int i = 0; i < n; ++i) {
                Tunnel& tunnel = tunnels_[events[i].data.u64];
                if (!receive(tunnel))
                    continue;
                if (Clock::now() < deadline)
                    send(tunnel);
                else
                    --waiting;
            }
        }
    }

    std::vector<std::uint32_t>& nanos() { return nanos_; }

private:
    struct Tunnel {
        Fd fd;
        std::uint32_t id = 0;
        std::uint64_t round = 0;
        std::vector<char> message;
        std::vector<char> reply;
        std::size_t got = 0;
        Clock::time_point sentAt;
    };

    // Each message names its tunnel and round, so an echo that crossed
    // tunnels or came back stale shows.
    void send(Tunnel& tunnel)
    {
        char* bytes = tunnel.message.data();
        bytes[0] = echoMode;
        std::memcpy(bytes + 1, &tunnel.id, sizeof tunnel.id);
        std::memcpy(bytes + 1 + sizeof tunnel.id, &tunnel.round, sizeof tunnel.round);
        for (std::size_t i = 1 + sizeof tunnel.id + sizeof tunnel.round; i < size_; ++i)
            bytes[i] = static_cast<char>(tunnel.round + i);
        std::string error;
        tunnel.sentAt = Clock::now();
        if (!sendAll(tunnel.fd.get(), bytes, size_, error))
            fail(format("many: tunnel %u: ", tunnel.id) + error);
    }

    // True when the whole echo is back.
    bool receive(Tunnel& tunnel)
    {
        const ssize_t n = ::recv(tunnel.fd.get(), tunnel.reply.data() + tunnel.got, size_ - tunnel.got, MSG_DONTWAIT);
        if (n == 0)
            fail(format("many: tunnel %u ended in round trip %llu", tunnel.id,
                        static_cast<unsigned long long>(tunnel.round)));
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            fail(format("many: tunnel %u: ", tunnel.id) + errnoText("recv"));
        }
        tunnel.got += static_cast<std::size_t>(n);
        if (tunnel.got < size_)
            return false;
        const auto now = Clock::now();
        if (tunnel.reply != tunnel.message)
            fail(format("many: tunnel %u: round trip %llu came back changed", tunnel.id,
                        static_cast<unsigned long long>(tunnel.round)));
        nanos_.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - tunnel.sentAt).count(), UINT32_MAX)));
        tunnel.got = 0;
        ++tunnel.round;
        return true;
    }

    std::uint16_t port_;
    std::size_t size_;
    double timeout_;
    Fd epoll_;
    std::vector<Tunnel> tunnels_;
    std::vector<std::uint32_t> nanos_;
};

}  // namespace

int runMany(Options& options)
{
    const std::uint16_t port = options.port();
    const double duration = options.seconds("seconds", 1);
    const std::uint64_t tunnels = options.size("tunnels", 256);
    const std::uint64_t size = options.size("size", 64);
    const unsigned cpus = options.threads();
    const double timeout = options.seconds("timeout", 60);
    options.finish();
    if (tunnels == 0 || tunnels > UINT32_MAX)
        fail("--tunnels must be positive");
    const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(cpus, tunnels));
    constexpr std::size_t header = 1 + sizeof(std::uint32_t) + sizeof(std::uint64_t);
    if (size < header || size > ioSize)
        fail(format("--size must be between %zu and %zu", header, ioSize));
    std::vector<RoundTrips> shares;
    shares.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        shares.emplace_back(port, static_cast<std::size_t>(size), timeout);
    // Every tunnel is open before the clock starts; then all go at once.
    std::latch opened(threads), go(1);
    Clock::time_point start, deadline;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            RoundTrips& share = shares[i];
            for (std::uint64_t id = i; id < tunnels; id += threads)
                share.open(static_cast<std::uint32_t>(id));
            opened.count_down();
            go.wait();
            share.run(deadline);
        });
    opened.wait();
    start = Clock::now();
    deadline = start + lasting(duration);
    go.count_down();
    for (std::thread& worker : workers)
        worker.join();
    const double seconds = secondsSince(start);
    std::vector<std::uint32_t> nanos;
    for (RoundTrips& share : shares)
        nanos.insert(nanos.end(), share.nanos().begin(), share.nanos().end());
    const double p50 = percentileMicros(nanos, 0.50);
    const double p99 = percentileMicros(nanos, 0.99);
    say(format("many tunnels=%llu threads=%u round_trips=%zu seconds=%.3f per_s=%.0f p50_us=%.1f p99_us=%.1f",
               static_cast<unsigned long long>(tunnels), threads, nanos.size(), seconds,
               static_cast<double>(nanos.size()) / seconds, p50, p99));
    return 0;
}

// Tunnels that echo their bytes while they send them: a sending and a
// receiving thread each, which checks every byte that comes back.
int runBulk(Options& options)
{
    const std::uint16_t port = options.port();
    const std::uint64_t bytes = options.size("bytes");
    const std::uint64_t tunnels = options.size("tunnels", 8);
    const double timeout = options.seconds("timeout", 60);
    options.finish();
    if (tunnels == 0 || tunnels > 512)
        fail("--tunnels must be between 1 and 512");
    if (bytes < tunnels)
        fail("--bytes must be at least one per tunnel");
    const Pattern pattern;
    std::vector<Fd> conns;
    for (std::uint64_t i = 0; i < tunnels; ++i)
        conns.push_back(dialOrFail(port, timeout));
    auto share = [&](std::uint64_t i) { return bytes / tunnels + (i < bytes % tunnels ? 1 : 0); };
    auto sender = [&](std::size_t i) {
        const std::uint64_t total = share(i);
        std::string error;
        for (std::uint64_t sent = 0; sent < total;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - sent, ioSize));
            const std::string_view piece = pattern.piece(i, sent, n);
            if (!sendAll(conns[i].get(), piece.data(), piece.size(), error))
                fail(format("bulk: tunnel %zu: after %llu of %llu bytes: ", i, static_cast<unsigned long long>(sent),
                            static_cast<unsigned long long>(total)) +
                     error);
            sent += piece.size();
        }
    };
    auto receiver = [&](std::size_t i) {
        const std::uint64_t total = share(i);
        std::vector<char> buffer(ioSize);
        for (std::uint64_t received = 0; received < total;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - received, buffer.size()));
            const ssize_t got = ::recv(conns[i].get(), buffer.data(), n, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                fail(format("bulk: tunnel %zu: after %llu of %llu echoed bytes: ", i,
                            static_cast<unsigned long long>(received), static_cast<unsigned long long>(total)) +
                     (got == 0 ? "the connection ended" : ioError("recv")));
            if (!pattern.matches(i, received, buffer.data(), static_cast<std::size_t>(got)))
                fail(format("bulk: tunnel %zu: the echo differs from what was sent near byte %llu", i,
                            static_cast<unsigned long long>(received)));
            received += static_cast<std::uint64_t>(got);
        }
    };
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        threads.emplace_back(sender, i);
        threads.emplace_back(receiver, i);
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = secondsSince(start);
    say(format("bulk tunnels=%llu bytes=%llu seconds=%.6f mib_per_s=%.1f", static_cast<unsigned long long>(tunnels),
               static_cast<unsigned long long>(bytes), seconds, mibPerSecond(bytes, seconds)));
    return 0;
}

}  // namespace bench
