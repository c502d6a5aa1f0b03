// Many tunnels moving bulk at once through the client binary, and through the
// relay server, each running as an unprivileged user whose pipes the kernel
// limits: every byte arrives, in order, each way, whether the pipes are large
// or shrunk to a page or two.

#include "running_client.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using fixtures::ClientWithRelay;
using fixtures::Fd;
using Clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;

// Every stream reads the same random bytes from its own starting point, so
// the test holds one buffer however many streams run.
class Pattern {
public:
    Pattern() : bytes_(fixtures::randomBytes(size, 99)) {}
    static constexpr std::size_t size = (1 << 20) + 4099;

    // The longest run of stream `stream`'s bytes from `offset` on.
    std::string_view at(std::size_t stream, std::uint64_t offset, std::size_t most) const
    {
        const std::size_t start = (stream * 7919 + offset) % size;
        return std::string_view(bytes_).substr(start, std::min(most, size - start));
    }

private:
    std::string bytes_;
};

// One socket's two streams: what it still has to send, and what it has
// received and checked so far.
struct End {
    int fd;
    std::size_t sendStream;
    std::size_t receiveStream;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool wrong = false;
};

// Sends `bytes` each way through every tunnel (its two ends' descriptors) at
// once and checks each byte as it arrives; says why when a stream changes,
// ends or stalls.
std::string moveBulkEachWay(const std::vector<std::pair<int, int>>& tunnels, std::uint64_t bytes,
                            std::chrono::seconds limit)
{
    static const Pattern pattern;
    std::vector<End> ends;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        ends.push_back({tunnels[i].first, 2 * i, 2 * i + 1});
        ends.push_back({tunnels[i].second, 2 * i + 1, 2 * i});
    }
    for (End& end : ends)
        ::fcntl(end.fd, F_SETFL, ::fcntl(end.fd, F_GETFL) | O_NONBLOCK);
    std::string buffer(1 << 16, '\0');
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::vector<pollfd> polls;
        for (const End& end : ends) {
            const short events =
                static_cast<short>((end.sent < bytes ? POLLOUT : 0) | (end.received < bytes ? POLLIN : 0));
            if (events != 0)
                polls.push_back({end.fd, events, 0});
        }
        if (polls.empty())
            return {};
        if (::poll(polls.data(), polls.size(), fixtures::remainingMs(deadline)) <= 0)
            break;
        for (std::size_t p = 0, e = 0; p < polls.size(); ++p) {
            while (ends[e].fd != polls[p].fd)
                ++e;
            End& end = ends[e];
            if (polls[p].revents & POLLOUT) {
                const std::string_view piece = pattern.at(end.sendStream, end.sent, bytes - end.sent);
                const ssize_t n = ::send(end.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n > 0)
                    end.sent += static_cast<std::uint64_t>(n);
            }
            if (polls[p].revents & (POLLIN | POLLERR | POLLHUP)) {
                const ssize_t n = ::recv(end.fd, buffer.data(), buffer.size(), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN))
                    return "stream " + std::to_string(end.receiveStream) + " ended after " +
                           std::to_string(end.received) + " bytes";
                for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
                    const std::string_view expected =
                        pattern.at(end.receiveStream, end.received + at, static_cast<std::size_t>(n) - at);
                    if (std::string_view(buffer).substr(at, expected.size()) != expected)
                        return "stream " + std::to_string(end.receiveStream) + " changed near byte " +
                               std::to_string(end.received + at);
                    at += expected.size();
                }
                end.received += n > 0 ? static_cast<std::uint64_t>(n) : 0;
            }
        }
    }
    std::uint64_t least = bytes;
    for (const End& end : ends)
        least = std::min({least, end.received, end.sent});
    return "stalled: the slowest stream had moved " + std::to_string(least) + " of " + std::to_string(bytes) + " bytes";
}

// A process of the given user that holds enlarged pipes until that user's
// pipe allowance is used up, and keeps them until it is destroyed.
class PipeAllowanceHog {
public:
    explicit PipeAllowanceHog(uid_t user)
    {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            ::_exit(hog(user, ready[1], hold[0]));
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = Fd(hold[1]);
        char answer = 0;
        usedUp_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }

    ~PipeAllowanceHog()
    {
        hold_.reset();
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

    bool usedUp() const { return usedUp_; }

private:
    // Only system calls here: the test process has threads.
    static int hog(uid_t user, int ready, int hold)
    {
        int maxSize = 0;
        if (const int fd = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC); fd >= 0) {
            char text[32] = {};
            if (::read(fd, text, sizeof text - 1) > 0)
                maxSize = std::atoi(text);
            ::close(fd);
        }
        bool usedUp = false;
        if (maxSize > 0 && ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0) {
            for (int i = 0; i < 4096 && !usedUp; ++i) {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) != 0)
                    break;
                usedUp = ::fcntl(fds[1], F_SETPIPE_SZ, maxSize) < 0 && errno == EPERM;
            }
        }
        const char answer = usedUp ? 'y' : 'n';
        if (::write(ready, &answer, 1) != 1)
            return 1;
        char ignored;
        while (::read(hold, &ignored, 1) > 0) {
        }
        return 0;
    }

    pid_t pid_ = -1;
    Fd hold_;
    bool usedUp_ = false;
};

struct UserCase {
    const char* name;
    bool allowanceUsedUp;
};

void PrintTo(const UserCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnprivilegedBulk : public ClientWithRelay, public testing::WithParamInterface<UserCase> {
protected:
    static constexpr std::size_t count = 64;
    static constexpr std::uint64_t bytesEachWay = 2 << 20;

    void SetUp() override
    {
        ClientWithRelay::SetUp();
        if (IsSkipped())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to start programs as another user";
        if (GetParam().allowanceUsedUp && std::ifstream("/proc/sys/fs/pipe-user-pages-soft").get() == '0')
            GTEST_SKIP() << "pipe-user-pages-soft is 0: no allowance to use up";
        // A user of its own when its allowance is used up, so that tests
        // beside this one, running as nobody, keep theirs.
        user = GetParam().allowanceUsedUp ? 300000 + static_cast<uid_t>(::getpid()) % 100000 : nobody;
        if (GetParam().allowanceUsedUp) {
            hog.emplace(user);
            ASSERT_TRUE(hog->usedUp()) << "could not use up the pipe allowance of user " << user;
        }
    }

    std::vector<std::string> asUser() const
    {
        const std::string id = std::to_string(user);
        return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }

    // Moves the bulk, then checks that the first tunnel still carries bytes.
    void expectEveryByteBothWays(std::vector<Tunnel>& tunnels)
    {
        std::vector<std::pair<int, int>> ends;
        for (const Tunnel& tunnel : tunnels)
            ends.emplace_back(tunnel.app.get(), tunnel.server.get());
        EXPECT_EQ(moveBulkEachWay(ends, bytesEachWay, 120s), "");
        for (const auto& [app, server] : ends)
            for (const int fd : {app, server})
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        EXPECT_TRUE(carries(tunnels.front()));
    }

    uid_t user = nobody;
    std::optional<PipeAllowanceHog> hog;
};

TEST_P(UnprivilegedBulk, SixtyFourClientTunnelsMoveEveryByteBothWaysAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(startClient(asUser()));
    fixtures::LineReader reader(*client);
    std::vector<Tunnel> tunnels;
    for (std::size_t i = 0; i < count; ++i) {
        tunnels.push_back(openTunnel());
        ASSERT_TRUE(tunnels.back().server) << "tunnel " << i;
    }
    expectEveryByteBothWays(tunnels);
    EXPECT_TRUE(fixtures::isRunning(client->pid()));
}

// The relay server relays with the same code, so the same limits bind it.
TEST_P(UnprivilegedBulk, SixtyFourRelayServerTunnelsMoveEveryByteBothWaysAtOnce)
{
    const Fd branch = fixtures::listenLoopback(0, 256);
    const std::uint16_t listenPort = fixtures::freeLoopbackPort();
    std::vector<std::string> argv = asUser();
    argv.insert(argv.end(), {RELAY_SERVER_BINARY, "--listen=127.0.0.1:" + std::to_string(listenPort),
                             "--route=ABC=127.0.0.1:" + std::to_string(fixtures::localPort(branch.get()))});
    fixtures::Process server(argv.front(), argv);
    const std::string listening = "Relay server listening on 127.0.0.1:" + std::to_string(listenPort);
    std::optional<std::string> line;
    while ((line = server.nextLine()) && *line != listening) {
    }
    ASSERT_EQ(line, listening);
    fixtures::LineReader reader(server);

    std::vector<Tunnel> tunnels;
    for (std::size_t i = 0; i < count; ++i) {
        Tunnel tunnel{fixtures::connectTo("127.0.0.1", listenPort), {}};
        ASSERT_TRUE(tunnel.app) << "tunnel " << i;
        fixtures::sendAll(tunnel.app.get(), request);
        tunnel.server = fixtures::acceptWithin(branch.get());
        ASSERT_TRUE(tunnel.server) << "tunnel " << i << " did not reach the branch";
        tunnels.push_back(std::move(tunnel));
    }
    expectEveryByteBothWays(tunnels);
    EXPECT_TRUE(fixtures::isRunning(server.pid()));
}

INSTANTIATE_TEST_SUITE_P(Bulk, UnprivilegedBulk,
                         testing::Values(UserCase{"AsNobody", false}, UserCase{"WithThePipeAllowanceUsedUp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
