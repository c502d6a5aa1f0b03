#include "relay.hpp"

#include "pipe_pool.hpp"
#include "socket_options.hpp"

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

thread_local WaitOutcome relayWaitOutcome;

namespace {

using asio::ip::tcp;

// Bytes one direction moves in a row before other tunnels get a turn: one
// move through a full-size pipe. Smaller moves cost more CPU per byte; more
// moves in a row make interactive tunnels beside bulk ones wait.
constexpr std::size_t turnBytes = defaultPipeSize;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The loops of the BulkLoops that exists, if one does.
struct BulkRegistry {
    std::vector<asio::any_io_executor> loops;
    std::atomic<std::size_t> next = 0;
    std::atomic<std::size_t> handedOver = 0;
};
std::atomic<BulkRegistry*> bulkRegistry = nullptr;

// Every chunk passes through here on its way, shared by all tunnels of the
// event-loop thread, so an idle tunnel holds no buffer.
char* sharedBuffer()
{
    thread_local std::array<char, copyBufferSize> buffer;
    return buffer.data();
}

// The two copy directions of one tunnel, driven by readiness callbacks rather
// than coroutines: an idle tunnel then costs two pending waits and this
// object. Each pending wait holds a reference; the last one frees it.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(tcp::socket conn1, tcp::socket conn2, ConnectionSlot slot, std::function<void()> onEnd)
        : conn1_(std::move(conn1)), conn2_(std::move(conn2)), slot_(std::move(slot)), onEnd_(std::move(onEnd))
    {
    }

    // What a direction still holds when its tunnel moves to another loop.
    struct Carried {
        std::unique_ptr<char[]> rest;
        std::size_t restOffset = 0;
        std::size_t restSize = 0;
        std::size_t lastChunk = 0;
    };

    void start()
    {
        // The copies call the socket functions directly and must never block.
        // Sockets already known as non-blocking cost no system call here.
        std::error_code ignored;
        for (tcp::socket* conn : {&conn1_, &conn2_})
            if (!conn->non_blocking())
                conn->non_blocking(true, ignored);
        pump(toServer_);
        // The server side has rarely sent anything when relaying starts, so
        // it is waited for first, saving a read that would find nothing; a
        // wait on a socket that is already readable completes at once.
        wait<tcp::socket::wait_read>(toLocal_, conn2_);
    }

private:
    // What one direction still has to write: the tail of a chunk in a buffer
    // of its own, or bytes in a pipe taken from the pool.
    struct Direction {
        Direction(tcp::socket& source, tcp::socket& destination) : from(source), to(destination) {}
        tcp::socket& from;
        tcp::socket& to;
        std::unique_ptr<char[]> rest;
        std::size_t restOffset = 0;
        std::size_t restSize = 0;
        PipeLease pipe;
        std::size_t lastChunk = 0;  // large: the next one moves through a pipe
        bool drained = false;       // the last read took all the source had
        bool blocked = false;       // waits for the destination to take more
        bool watched = false;       // a wait for a reset of the source is pending
    };

    enum class Step { done, blocked, ended };

    // Moves chunks until the source has nothing or the destination is full,
    // then waits for the matching readiness. A read shorter than asked for has
    // emptied the source, so the next one waits without trying first.
    void pump(Direction& d)
    {
        for (std::size_t moved = 0; !ended_;) {
            switch (flush(d)) {
            case Step::ended: return finish();
            case Step::blocked: return waitToWrite(d);
            case Step::done: break;
            }
            if (d.drained) {
                d.drained = false;
                return wait<tcp::socket::wait_read>(d, d.from);
            }
            if (moved >= turnBytes) {
                asio::post(d.from.get_executor(), [self = shared_from_this(), &d] { self->pump(d); });
                return;
            }
            const bool bulk = d.lastChunk >= pipePool().bulkChunk();
            if (bulk && !settled_) {
                settled_ = true;
                if (BulkRegistry* registry = bulkRegistry.load())
                    return handOver(*registry);
            }
            switch (bulk && d.pipe.take() ? spliceIn(d) : receive(d)) {
            case Step::ended: return finish();
            case Step::blocked: return wait<tcp::socket::wait_read>(d, d.from);
            case Step::done: break;
            }
            moved += d.lastChunk;
        }
    }

    // A direction blocked writing to one peer reads nothing from the other,
    // so a reset of that other peer would go unnoticed without a watch. It
    // counts only while the direction is blocked: otherwise the reads meet
    // the reset after the bytes sent before it.
    void waitToWrite(Direction& d)
    {
        d.blocked = true;
        if (!d.watched) {
            d.watched = true;
            watchReset(d);
        }
        wait<tcp::socket::wait_write>(d, d.to);
    }

    void watchReset(Direction& d)
    {
        d.from.async_wait(tcp::socket::wait_error, [self = shared_from_this(), &d](std::error_code error) {
            d.watched = false;
            if (relayWaitOutcome)
                error = relayWaitOutcome(tcp::socket::wait_error, error);
            if (self->ended_ || error == asio::error::operation_aborted)
                return;
            if (error)
                return self->finish();
            if (!d.blocked)
                return;
            pollfd state{d.from.native_handle(), 0, 0};
            if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)))
                return self->finish();
            // Urgent data wakes the same wait. It is no part of the stream a
            // plain read gives; taken out of band, it stops waking the wait.
            char urgent = 0;
            ::recv(d.from.native_handle(), &urgent, 1, MSG_OOB);
            d.watched = true;
            self->watchReset(d);
        });
    }

    // The kind of wait is a template argument rather than a capture: every
    // idle tunnel holds two of these handlers.
    template <tcp::socket::wait_type Kind>
    void wait(Direction& d, tcp::socket& socket)
    {
        socket.async_wait(Kind, [self = shared_from_this(), &d](std::error_code error) {
            if (relayWaitOutcome)
                error = relayWaitOutcome(Kind, error);
            if (self->ended_ || error == asio::error::operation_aborted)
                return;
            if (error)
                return self->finish();
            if constexpr (Kind == tcp::socket::wait_write)
                d.blocked = false;
            self->pump(d);
        });
    }

    // One read of at most a chunk into the shared buffer, written on at once;
    // only what the destination does not take is copied aside.
    Step receive(Direction& d)
    {
        char* buffer = sharedBuffer();
        const ssize_t received = ::recv(d.from.native_handle(), buffer, copyBufferSize, 0);
        if (received < 0 && wouldBlock(errno))
            return Step::blocked;
        if (received <= 0)
            return Step::ended;
        const auto size = static_cast<std::size_t>(received);
        d.lastChunk = size;
        // A stream socket hands over all it holds, up to what was asked.
        d.drained = size < copyBufferSize;
        const ssize_t sent = ::send(d.to.native_handle(), buffer, size, MSG_NOSIGNAL);
        if (sent < 0 && !wouldBlock(errno))
            return Step::ended;
        const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        if (taken < size) {
            d.restSize = size - taken;
            d.restOffset = 0;
            d.rest = std::make_unique_for_overwrite<char[]>(d.restSize);
            std::memcpy(d.rest.get(), buffer + taken, d.restSize);
        }
        return Step::done;
    }

    // One move of as much as the source holds and the empty pipe takes.
    Step spliceIn(Direction& d)
    {
        const std::size_t most = d.pipe.pipe().capacity;
        const ssize_t received = ::splice(d.from.native_handle(), nullptr, d.pipe.pipe().writeFd, nullptr, most,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (received < 0 && wouldBlock(errno)) {
            // Splice stops short of urgent data for good and says "try again"
            // while the socket stays readable; a plain read steps over it.
            d.pipe.giveBack();
            return receive(d);
        }
        if (received <= 0)
            return Step::ended;
        d.pipe.bytes = static_cast<std::size_t>(received);
        d.lastChunk = d.pipe.bytes;
        d.drained = d.pipe.bytes < most && unread(d.from) == 0;
        return Step::done;
    }

    // A short move can also mean the pipe ran out of slots first (every
    // packet's bytes take one, ~1.4 KB off a network card); readiness would
    // then not come again for the bytes left behind.
    static int unread(tcp::socket& socket)
    {
        int bytes = 0;
        return ::ioctl(socket.native_handle(), FIONREAD, &bytes) == 0 ? bytes : 0;
    }

    // Writes what the direction still holds.
    Step flush(Direction& d)
    {
        while (d.pipe.bytes > 0) {
            const ssize_t sent = ::splice(d.pipe.pipe().readFd, nullptr, d.to.native_handle(), nullptr, d.pipe.bytes,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (sent > 0)
                d.pipe.bytes -= static_cast<std::size_t>(sent);
            else if (sent < 0 && wouldBlock(errno))
                return Step::blocked;
            else
                return Step::ended;
        }
        d.pipe.giveBack();
        while (d.restOffset < d.restSize) {
            const ssize_t sent =
                ::send(d.to.native_handle(), d.rest.get() + d.restOffset, d.restSize - d.restOffset, MSG_NOSIGNAL);
            if (sent > 0)
                d.restOffset += static_cast<std::size_t>(sent);
            else if (sent < 0 && wouldBlock(errno))
                return Step::blocked;
            else
                return Step::ended;
        }
        if (d.rest) {
            d.rest.reset();
            d.restOffset = d.restSize = 0;
        }
        return Step::done;
    }

    // Moves the tunnel to a bulk loop by its descriptors, with what each
    // direction still holds; no pipe holds any, as only relays that have
    // settled take pipes. This relay ends without closing anything: its
    // pending waits complete here as cancelled.
    void handOver(BulkRegistry& registry)
    {
        const asio::any_io_executor loop = registry.loops[registry.next++ % registry.loops.size()];
        const asio::any_io_executor home = conn1_.get_executor();
        std::error_code error;
        const tcp protocol1 = conn1_.local_endpoint(error).protocol();
        const tcp protocol2 = conn2_.local_endpoint(error).protocol();
        const int fd2 = conn2_.release(error);
        if (error)
            return finish();
        const int fd1 = conn1_.release(error);
        if (error) {
            ::close(fd2);
            return finish();
        }
        ended_ = true;
        ++registry.handedOver;
        std::function<void()> onEnd;
        // Whoever gave the tunnel its end callback expects it on this loop.
        if (onEnd_)
            onEnd = [home, callback = std::move(onEnd_)] { asio::post(home, callback); };
        asio::post(loop, [loop, protocol1, fd1, protocol2, fd2, slot = std::move(slot_), onEnd = std::move(onEnd),
                          toLocal = carry(toLocal_), toServer = carry(toServer_)]() mutable {
            resume(loop, {protocol1, fd1}, {protocol2, fd2}, std::move(slot), std::move(onEnd), std::move(toLocal),
                   std::move(toServer));
        });
    }

    static Carried carry(Direction& d) { return {std::move(d.rest), d.restOffset, d.restSize, d.lastChunk}; }

    static void restore(Direction& d, Carried carried)
    {
        d.rest = std::move(carried.rest);
        d.restOffset = carried.restOffset;
        d.restSize = carried.restSize;
        d.lastChunk = carried.lastChunk;
    }

    // Runs on the bulk loop: the tunnel goes on where it stopped. Each
    // direction writes what it holds, then reads or waits as the readiness
    // of its sockets says.
    static void resume(const asio::any_io_executor& loop, std::pair<tcp, int> fd1, std::pair<tcp, int> fd2,
                       ConnectionSlot slot, std::function<void()> onEnd, Carried toLocal, Carried toServer)
    {
        pipePool().chargeTo(slot.budget(), loop);
        tcp::socket conn1(loop);
        tcp::socket conn2(loop);
        std::error_code error;
        // A descriptor that this loop cannot watch is closed here, the other
        // as the tunnel ends.
        if (conn2.assign(fd2.first, fd2.second, error); error)
            ::close(fd2.second);
        if (conn1.assign(fd1.first, fd1.second, error); error)
            ::close(fd1.second);
        const auto relay =
            std::make_shared<Relay>(std::move(conn1), std::move(conn2), std::move(slot), std::move(onEnd));
        relay->settled_ = true;
        if (!relay->conn1_.is_open() || !relay->conn2_.is_open())
            return relay->finish();
        restore(relay->toLocal_, std::move(toLocal));
        restore(relay->toServer_, std::move(toServer));
        relay->pump(relay->toServer_);
        relay->pump(relay->toLocal_);
    }

    // The first direction to end cuts the other: the server connection is
    // closed first, then the local one. Closing cancels the pending waits.
    void finish()
    {
        if (ended_)
            return;
        ended_ = true;
        closeQuietly(conn2_);
        closeQuietly(conn1_);
        slot_.release();
        for (Direction* d : {&toLocal_, &toServer_}) {
            d->pipe.giveBack();
            d->rest.reset();
        }
        if (onEnd_)
            onEnd_();
    }

    tcp::socket conn1_;
    tcp::socket conn2_;
    ConnectionSlot slot_;
    std::function<void()> onEnd_;
    // Declared before the directions, so their pipes go back before the
    // pool closes its idle ones.
    PipePoolUser poolUser_;
    Direction toLocal_{conn2_, conn1_};
    Direction toServer_{conn1_, conn2_};
    bool ended_ = false;
    bool settled_ = false;  // the tunnel stays on this loop
};

std::size_t usableCores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        return static_cast<std::size_t>(CPU_COUNT(&cpus));
    return std::thread::hardware_concurrency();
}

}  // namespace

void relay(tcp::socket conn1, tcp::socket conn2, ConnectionSlot slot, std::function<void()> onEnd)
{
    pipePool().chargeTo(slot.budget(), conn1.get_executor());
    std::make_shared<Relay>(std::move(conn1), std::move(conn2), std::move(slot), std::move(onEnd))->start();
}

// An event loop on a thread that owns it: tunnels still on it when it stops
// end there, with the pipe pool of that thread.
struct BulkLoops::Loop {
    explicit Loop(std::size_t pipes)
    {
        std::promise<asio::io_context::executor_type> started;
        thread = std::thread([&started, pipes] {
            pipePool().setLimit(pipes);
            asio::io_context io(1);
            // A timer brings up the loop's readiness machinery, which stays
            // with the io_context: its descriptors open now, not with the
            // first tunnel handed over.
            const asio::steady_timer opensTheLoopsDescriptors(io);
            const auto work = asio::make_work_guard(io);
            started.set_value(io.get_executor());
            io.run();
        });
        executor.emplace(started.get_future().get());
    }

    // Runs until told to stop; until then its work guard keeps it alive.
    void stop() const
    {
        asio::post(*executor, [executor = *executor] { executor.context().stop(); });
    }

    std::optional<asio::io_context::executor_type> executor;
    std::thread thread;
};

// One per core that the process may run on, beside the loop that accepts;
// no more than would each keep a pipe.
BulkLoops::BulkLoops()
    : BulkLoops(static_cast<unsigned>(std::clamp<std::size_t>(usableCores(), 2, defaultPipePoolLimit + 1) - 1))
{
}

// The loops share what one loop's pipes may pin; the loop that accepts takes
// none while they exist, as tunnels leave it before their first pipe.
BulkLoops::BulkLoops(unsigned count)
{
    auto registry = std::make_unique<BulkRegistry>();
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>(std::max<std::size_t>(defaultPipePoolLimit / count, 1)));
        registry->loops.push_back(*loops_.back()->executor);
    }
    if (count > 0)
        bulkRegistry = registry.release();
}

BulkLoops::~BulkLoops()
{
    delete bulkRegistry.exchange(nullptr);
    for (auto& loop : loops_)
        loop->stop();
    for (auto& loop : loops_)
        loop->thread.join();
}

std::size_t BulkLoops::handedOver() const
{
    const BulkRegistry* registry = bulkRegistry.load();
    return registry ? registry->handedOver.load() : 0;
}
