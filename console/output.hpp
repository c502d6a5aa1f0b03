#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

// Message lines: the items joined with single spaces and ended by "\n", handed
// to standard output in one write. Write failures are ignored: a closed or
// broken standard output must not stop the tunnels.

// For start-up, before the event loop runs: writes on the calling thread.
void printLine(std::initializer_list<std::string_view> items);

// Writes the line at once where that cannot block (a regular file, or a pipe
// with room for it) and no line is ahead of it; otherwise hands it to the
// writer thread, which writes lines one at a time in the order they come, and
// on a terminal or socket always. The task goes on at once while the writer's
// bounded queue has room; when standard output stalls and the queue is full,
// it waits for room, so a reader that stops reading stalls only the tasks that
// print.
asio::awaitable<void> printJoinedLine(std::string line);

// printLine for tasks on the event loop. The items are arguments rather than a
// braced list, which g++ 12 cannot keep alive across a co_await.
template <typename... Items>
asio::awaitable<void> asyncPrintLine(const Items&... items);

// Writes the bytes to the descriptor in as few writes as the kernel allows,
// waiting for room on a full non-blocking one, ignoring failures.
void writeAll(int fd, std::string_view bytes);

// Writes the bytes to standard output when it is sure to take them without
// blocking the caller (a regular file, or a pipe with room for them); false,
// having written nothing, otherwise.
bool writeStandardOutputNow(std::string_view bytes);

// What a descriptor is, for what a write to it may do.
enum class OutputSink { file, pipe, terminal, socket, other, none };
OutputSink classifyOutput(int fd);

// Standard output's kind, decided once at start and kept, so that no line
// costs a system call to find out where it goes; until decided, the first
// line decides. A process that replaces standard output (tests do) decides
// again.
void decideStandardOutput();
OutputSink standardOutput();

// Waits until every line handed over so far has been written, for at most the
// given time: before the process exits, which would cut the writer thread's
// write short.
void finishLines(std::chrono::milliseconds most);

// How long a process that ends waits for its last lines: a standard output
// that nobody reads must not keep it from ending, and a supervisor from
// starting it again.
inline constexpr std::chrono::milliseconds lastLinesTime{10000};

std::string joinLine(std::initializer_list<std::string_view> items);

template <typename... Items>
asio::awaitable<void> asyncPrintLine(const Items&... items)
{
    // Joined before the caller suspends: the items may be its temporaries.
    return printJoinedLine(joinLine({std::string_view(items)...}));
}
