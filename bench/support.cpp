#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bench {

void fail(const std::string& message)
{
    std::fprintf(stderr, "load: %s\n", message.c_str());
    // Other threads may still be running: no destructors, no exit handlers.
    std::fflush(nullptr);
    std::_Exit(1);
}

std::string errnoText(std::string_view step, int error)
{
    return std::string(step) + ": " + std::strerror(error);
}

std::string errnoText(std::string_view step)
{
    return errnoText(step, errno);
}

std::string format(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::duration lasting(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::time_point after(double seconds)
{
    return Clock::now() + lasting(seconds);
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Options::Options(int argc, char** argv)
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

std::optional<std::string> Options::text(const std::string& name)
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

bool Options::flag(const std::string& name)
{
    auto found = values_.find(name);
    if (found == values_.end())
        return false;
    if (found->second)
        fail("--" + name + " takes no value");
    values_.erase(found);
    return true;
}

std::uint64_t Options::size(const std::string& name, std::optional<std::uint64_t> fallback)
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

double Options::seconds(const std::string& name, double fallback)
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

std::uint16_t Options::port(std::optional<std::uint16_t> fallback)
{
    std::uint64_t number = size("port", fallback);
    if (number == 0 || number > 65535)
        fail("--port: out of range");
    return static_cast<std::uint16_t>(number);
}

unsigned Options::threads()
{
    const std::uint64_t number = size("threads", usableCpus());
    if (number == 0 || number > 1024)
        fail("--threads must be between 1 and 1024");
    return static_cast<unsigned>(number);
}

void Options::finish() const
{
    if (!values_.empty())
        fail("unknown option --" + values_.begin()->first);
}

// The CPUs of the affinity mask, not of the machine: under taskset the tool
// must not start more loops than it may run at once.
unsigned usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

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

Fd listenOn(int family, std::uint16_t port, bool shared, std::string& error)
{
    Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = errnoText("socket");
        return {};
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (shared && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        error = errnoText("SO_REUSEPORT");
        return {};
    }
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

double percentileMicros(std::vector<std::uint32_t>& nanos, double p)
{
    if (nanos.empty())
        return 0;
    const std::size_t at = std::min(nanos.size() - 1, static_cast<std::size_t>(p * static_cast<double>(nanos.size())));
    std::nth_element(nanos.begin(), nanos.begin() + static_cast<std::ptrdiff_t>(at), nanos.end());
    return nanos[at] / 1000.0;
}

Pattern::Pattern() : table_(tableSize)
{
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (char& c : table_) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
}

std::size_t Pattern::start(std::size_t tunnel, std::uint64_t offset) const
{
    return static_cast<std::size_t>((tunnel * 4099 + offset) % tableSize);
}

void Pattern::fill(std::size_t tunnel, std::uint64_t offset, char* out, std::size_t n) const
{
    for (std::size_t done = 0; done < n;) {
        const std::string_view bytes = piece(tunnel, offset + done, n - done);
        std::memcpy(out + done, bytes.data(), bytes.size());
        done += bytes.size();
    }
}

std::string_view Pattern::piece(std::size_t tunnel, std::uint64_t offset, std::size_t n) const
{
    static constexpr char mode = echoMode;
    if (offset == 0)
        return {&mode, std::min<std::size_t>(n, 1)};
    const std::size_t at = start(tunnel, offset);
    return {&table_[at], std::min(n, tableSize - at)};
}

bool Pattern::matches(std::size_t tunnel, std::uint64_t offset, const char* data, std::size_t n) const
{
    for (std::size_t done = 0; done < n;) {
        const std::string_view bytes = piece(tunnel, offset + done, n - done);
        if (std::memcmp(data + done, bytes.data(), bytes.size()) != 0)
            return false;
        done += bytes.size();
    }
    return true;
}

}  // namespace bench
