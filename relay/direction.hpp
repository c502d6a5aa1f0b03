#pragma once

#include "pipe_pool.hpp"

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

// What one direction keeps between reads, whichever loop it runs on: the tail
// of a chunk the destination did not take, in a buffer of its own, and the
// size of the last read. It moves whole with its tunnel.
struct Held {
    std::unique_ptr<char[]> rest;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t lastChunk = 0;
};

// Where a step of a direction left it.
enum class Step { done, blocked, ended };

// One copy direction of a tunnel: reads from one socket and writes to the
// other, through the loop's shared buffer or a pipe from the loop's pool.
// Every call returns at once; the owner waits for the readiness a step asks for.
class Direction {
public:
    Direction(asio::ip::tcp::socket& source, asio::ip::tcp::socket& destination, PipePool& pipes)
        : from(source), to(destination), pipe(pipes)
    {
    }

    // Writes what the direction still holds.
    Step flush();
    // One read of at most a chunk into `buffer`, written on at once; only what
    // the destination does not take is kept aside.
    Step receive(char* buffer, std::size_t size);
    // One move of as much as the source holds and a pipe takes, or a plain
    // read where a pipe cannot serve.
    Step spliceIn(char* buffer, std::size_t size);

    bool holdsPipe() const { return pipe.held(); }
    void drop();

    asio::ip::tcp::socket& from;
    asio::ip::tcp::socket& to;
    Held held;
    PipeLease pipe;
    bool drained = false;       // the last read took all the source had
    bool endedInOrder = false;  // the source ended its stream, so none of it is left unread
    bool blocked = false;       // waits for the destination to take more
    bool watched = false;       // a wait for a reset of the source is pending
};
