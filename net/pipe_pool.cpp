/*
 * Keeps non-blocking pipes for reuse, with one pool per thread, so its counters need no lock. The
 * count of open pipes covers idle ones and those handed out: only creating a pipe raises it, and
 * only discarding one lowers it.
 */
#include "pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

PipePool::~PipePool()
{
    for (Pipe pipe : idle_)
        close(pipe);
}

bool PipePool::take(Pipe& pipe)
{
    if (!idle_.empty()) {
        pipe = idle_.back();
        idle_.pop_back();
        return true;
    }
    if (open_ >= limit_)
        return false;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    pipe = {fds[0], fds[1]};
    ++open_;
    return true;
}

void PipePool::giveBack(Pipe pipe)
{
    if (open_ > limit_)
        discard(pipe);
    else
        idle_.push_back(pipe);
}

void PipePool::discard(Pipe pipe)
{
    close(pipe);
    --open_;
}

void PipePool::release()
{
    if (--users_ > 0)
        return;
    for (Pipe pipe : idle_)
        discard(pipe);
    idle_.clear();
}

void PipePool::setLimit(std::size_t limit)
{
    limit_ = limit;
    // Pipes in use are left alone: with 5 open, 2 idle and a new limit of 1, 3 stay open, and
    // giveBack closes two of them as they return.
    while (open_ > limit_ && !idle_.empty()) {
        discard(idle_.back());
        idle_.pop_back();
    }
}

void PipePool::close(Pipe pipe)
{
    ::close(pipe.readFd);
    ::close(pipe.writeFd);
}

PipePool& pipePool()
{
    thread_local PipePool pool(defaultPipePoolLimit);
    return pool;
}
