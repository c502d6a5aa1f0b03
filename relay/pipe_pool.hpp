#pragma once

#include "descriptor_budget.hpp"

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

// Pipes that carry chunks from socket to socket with splice. A direction takes
// one while a chunk is in flight and gives it back once it is empty; a pipe
// that still holds bytes is closed instead, so no tunnel ever sees another's
// bytes. The pool is bounded: when it is dry, callers copy through user space.
// Pipes are spare descriptors: with a budget, the pool takes theirs from it
// only when nobody waits for descriptors, keeps no idle pipe while somebody
// does, and closes its idle ones when somebody begins to wait.
class PipePool {
public:
    struct SpliceSizes {
        std::size_t in = 0;   // from a source into the pipe
        std::size_t out = 0;  // from the pipe to a destination
    };

    struct Pipe {
        int readFd = -1;
        int writeFd = -1;
        std::size_t capacity = 0;  // bytes the kernel lets it hold
        SpliceSizes splice{};      // the most one splice moves
    };

    // Pipes are enlarged to pipeSize where the kernel allows it, and spliced
    // in the sizes spliceSizes gives for the cores the process may use now.
    PipePool(std::size_t limit, std::size_t pipeSize);
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;
    ~PipePool();

    // A pipe, or false when the pool is dry or a pipe cannot be made.
    bool take(Pipe& pipe);
    void giveBack(Pipe pipe);  // only an empty pipe
    void discard(Pipe pipe);   // a pipe that may hold bytes

    // Relays that may take pipes. Idle pipes are kept only while one runs,
    // so a client without tunnels holds no pipe.
    void retain() { ++users_; }
    void release();

    // Counts the pipes in the budget of the relays that use them, from now
    // until no relay is left; loop is the event loop of the pool's thread.
    // While it holds pipes, the pool keeps the budget it has.
    void chargeTo(const std::shared_ptr<DescriptorBudget>& budget, const asio::any_io_executor& loop);

    void setLimit(std::size_t limit);
    std::size_t inUse() const { return open_ - idle_.size(); }
    std::size_t open() const { return open_; }

private:
    void close(Pipe pipe);
    void closeIdle();

    std::size_t limit_;
    std::size_t pipeSize_;
    std::size_t cores_;
    std::size_t open_ = 0;
    std::size_t users_ = 0;
    std::vector<Pipe> idle_;
    std::shared_ptr<DescriptorBudget> budget_;
    DescriptorBudget::Reclaimer reclaimer_;
};

// What the pools of the relay's loops may pin in pipes at worst:
// defaultPipePoolLimit x defaultPipeSize = 16 MiB, a quarter of what Linux
// lets an unprivileged user hold in pipes by default (pipe-user-pages-soft).
inline constexpr std::size_t defaultPipePoolLimit = 16;
inline constexpr std::size_t defaultPipeSize = std::size_t{1} << 20;

// Where the process may use more than two cores, a bulk loop has one to
// itself, and what costs it is the work each splice leaves to the kernel
// there. A move written whole outruns the pacing of the socket's congestion
// control where it paces (BBR does), which then sends all but its first
// segments from timers on the loop's core; written a segment at a time, each
// goes out at once. A read of two segments at most leaves the rest queued at
// the source, so the next read finds bytes rather than waiting for more. On
// two cores or fewer the loop shares them with the tunnel's ends, and a
// whole pipe each way wakes those less often, which saves more.
inline constexpr std::size_t segmentSize = std::size_t{64} << 10;  // the largest TCP hands a device
inline constexpr std::size_t spliceInMost = 2 * segmentSize;
inline constexpr std::size_t spliceOutMost = segmentSize;

// The most one splice moves through a pipe of `capacity` bytes where the
// process may use `cores` cores.
PipePool::SpliceSizes spliceSizes(std::size_t cores, std::size_t capacity);

// A relay's claim on a pool: idle pipes stay open while one is held.
class PipePoolUser {
public:
    explicit PipePoolUser(PipePool& pool) : pool_(pool) { pool_.retain(); }
    ~PipePoolUser() { pool_.release(); }
    PipePoolUser(const PipePoolUser&) = delete;
    PipePoolUser& operator=(const PipePoolUser&) = delete;

private:
    PipePool& pool_;
};

// A pipe taken from a pool, with the count of bytes inside. It goes back when
// empty and is closed otherwise, on whatever path lets go.
class PipeLease {
public:
    explicit PipeLease(PipePool& pool) : pool_(pool) {}
    ~PipeLease() { giveBack(); }
    PipeLease(const PipeLease&) = delete;
    PipeLease& operator=(const PipeLease&) = delete;

    bool take();  // true when a pipe is held, false when the pool is dry
    void giveBack();
    bool held() const { return pipe_.readFd >= 0; }
    const PipePool::Pipe& pipe() const { return pipe_; }

    std::size_t bytes = 0;  // what the pipe holds

private:
    PipePool& pool_;
    PipePool::Pipe pipe_;
};
