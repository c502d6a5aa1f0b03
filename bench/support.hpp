// What the load tool's servers and drivers share: the wire format, options,
// descriptors and blocking socket helpers.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Every connection to a server starts with a mode byte:
//   'e'          echo everything back, the mode byte included
//   'u' <count>  upload: take <count> bytes, then answer with <count>
//   'd' <count>  download: send <count> bytes
// <count> is 8 bytes in host order; both ends run on one machine. The relay
// stand-in first takes the 20-byte tunnel request. Servers close a connection
// only when its peer ends it, so the driver always closes first.
constexpr char echoMode = 'e';
constexpr char uploadMode = 'u';
constexpr char downloadMode = 'd';
constexpr std::size_t countSize = sizeof(std::uint64_t);
constexpr std::string_view requestPrefix = "CONN";
constexpr std::size_t idSize = 16;
constexpr std::size_t requestSize = 20;
constexpr std::uint16_t relayPort = 4000;
constexpr std::size_t ioSize = 256 * 1024;

// A fault on any thread ends the process at once with the reason; the script
// only needs the status and the line.
[[noreturn]] void fail(const std::string& message);
std::string errnoText(std::string_view step, int error);
std::string errnoText(std::string_view step);
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Whole lines, flushed at once: the script reads them while the tool waits.
void say(const std::string& line);
double secondsSince(Clock::time_point start);
Clock::duration lasting(double seconds);
Clock::time_point after(double seconds);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// "--name value" or "--name=value" after the role; a name followed by another
// option or by nothing is a flag.
class Options {
public:
    Options(int argc, char** argv);
    std::optional<std::string> text(const std::string& name);
    bool flag(const std::string& name);
    std::uint64_t size(const std::string& name, std::optional<std::uint64_t> fallback = std::nullopt);
    double seconds(const std::string& name, double fallback);
    std::uint16_t port(std::optional<std::uint16_t> fallback = std::nullopt);
    // --threads, by default one per CPU this process may run on.
    unsigned threads();
    // Every option must have been used: a misspelt one is an error, not a default.
    void finish() const;

private:
    std::map<std::string, std::optional<std::string>> values_;
};

unsigned usableCpus();
void raiseFdLimit();
void setNoDelay(int fd);
sockaddr_in loopback(std::uint16_t port);

// An empty Fd with the reason in error when the address cannot be had. With
// shared, every thread of the process may listen on the same port.
Fd listenOn(int family, std::uint16_t port, bool shared, std::string& error);

// A blocking connection whose every send, receive and connect gives up after
// the timeout.
Fd dial(std::uint16_t port, double timeout, std::string& error);
Fd dialOrFail(std::uint16_t port, double timeout);
// The reason of a failed blocking call; a timeout says so.
std::string ioError(const char* step);
bool sendAll(int fd, const char* data, std::size_t n, std::string& error);
bool receiveAll(int fd, char* data, std::size_t n, std::string& error);

// The p-quantile in microseconds; reorders the samples.
double percentileMicros(std::vector<std::uint32_t>& nanos, double p);

// The bytes every tunnel sends, different per tunnel, so an echo that crossed
// tunnels shows. A tunnel's bytes start with the echo mode byte.
class Pattern {
public:
    Pattern();
    void fill(std::size_t tunnel, std::uint64_t offset, char* out, std::size_t n) const;
    // The tunnel's bytes from offset on, as many as lie in one piece (at most n).
    std::string_view piece(std::size_t tunnel, std::uint64_t offset, std::size_t n) const;
    bool matches(std::size_t tunnel, std::uint64_t offset, const char* data, std::size_t n) const;

private:
    static constexpr std::size_t tableSize = 1 << 20;
    std::size_t start(std::size_t tunnel, std::uint64_t offset) const;
    std::vector<char> table_;
};

}  // namespace bench
