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
    struct Pipe {
        int readFd = -1;
        int writeFd = -1;
        std::size_t capacity = 0;  // bytes one move may put in it
    };

    // Pipes are enlarged to pipeSize where the kernel allows it.
    PipePool(std::size_t limit, std::size_t pipeSize) : limit_(limit), pipeSize_(pipeSize) {}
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
