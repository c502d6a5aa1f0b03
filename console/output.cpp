#include "output.hpp"

#include "completion.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// None while nobody has looked.
std::atomic<std::optional<OutputSink>> decidedSink;

void writeStandardOutput(std::string_view bytes)
{
    if (standardOutput() != OutputSink::none)
        writeAll(STDOUT_FILENO, bytes);
}

// What a task whose line found no room waits with: the line, and the task's
// resumption on its own executor.
struct Waiter {
    explicit Waiter(std::string waitingLine) : line(std::move(waitingLine)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter() = default;
    virtual void resume() = 0;
    std::string line;
};

template <typename Handler>
struct WaiterFor : Waiter {
    WaiterFor(Handler handler, std::string waitingLine) : Waiter(std::move(waitingLine)), completion(std::move(handler))
    {
    }

    void resume() override { completion.post(); }

    PostedCompletion<Handler> completion;
};

// Lines wait here for the writer thread, which owns standard output once the
// event loop runs, in the order they were handed over. The queue is bounded,
// so a standard output that nobody reads holds a bounded amount of memory;
// past the bound, tasks wait for room with their lines kept aside in order.
class LineWriter {
public:
    static constexpr std::size_t capacity = 256;

    // Never stopped or joined: the exit of the process must not wait for a
    // write that blocks on a pipe nobody reads.
    LineWriter()
    {
        std::thread([this] { run(); }).detach();
    }

    // Takes the line when there is room and nobody waits for it before. With
    // nothing ahead of it, the line is written at once when standard output
    // takes it without blocking: no thread wakes for it.
    bool tryHandOver(std::string& line)
    {
        {
            std::lock_guard lock(mutex_);
            if (!waiting_.empty() || lines_.size() >= capacity)
                return false;
            if (lines_.empty() && !writing_ && writeStandardOutputNow(line))
                return true;
            lines_.push_back(std::move(line));
        }
        // Outside the lock, so the writer does not wake into a held mutex.
        arrived_.notify_one();
        return true;
    }

    void waitForRoom(std::unique_ptr<Waiter> waiter)
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty() && lines_.size() < capacity) {
            lines_.push_back(std::move(waiter->line));
            arrived_.notify_one();
            waiter->resume();
            return;
        }
        waiting_.push_back(std::move(waiter));
    }

    // Until every line taken so far is written, or the time is up.
    void finish(std::chrono::milliseconds most)
    {
        std::unique_lock lock(mutex_);
        allWritten_.wait_for(lock, most, [this] { return lines_.empty() && waiting_.empty() && !writing_; });
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            arrived_.wait(lock, [this] { return !lines_.empty(); });
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            if (!waiting_.empty()) {
                std::unique_ptr<Waiter> waiter = std::move(waiting_.front());
                waiting_.pop_front();
                lines_.push_back(std::move(waiter->line));
                waiter->resume();
            }
            writing_ = true;
            lock.unlock();
            writeStandardOutput(line);
            lock.lock();
            writing_ = false;
            if (lines_.empty())
                allWritten_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable allWritten_;
    std::deque<std::string> lines_;
    std::deque<std::unique_ptr<Waiter>> waiting_;
    bool writing_ = false;  // the thread writes a line outside the lock
};

LineWriter& lineWriter()
{
    static LineWriter* const writer = new LineWriter();
    return *writer;
}

}  // namespace

std::string joinLine(std::initializer_list<std::string_view> items)
{
    std::string line;
    for (std::string_view item : items) {
        if (!line.empty())
            line += ' ';
        line += item;
    }
    line += '\n';
    return line;
}

void printLine(std::initializer_list<std::string_view> items)
{
    writeStandardOutput(joinLine(items));
}

void decideStandardOutput()
{
    decidedSink = classifyOutput(STDOUT_FILENO);
}

OutputSink standardOutput()
{
    std::optional<OutputSink> sink = decidedSink.load();
    if (!sink) {
        decideStandardOutput();
        sink = decidedSink.load();
    }
    return *sink;
}

void finishLines(std::chrono::milliseconds most)
{
    lineWriter().finish(most);
}

asio::awaitable<void> printJoinedLine(std::string line)
{
    if (lineWriter().tryHandOver(line))
        co_return;
    auto initiation = [](auto handler, std::string waitingLine) {
        lineWriter().waitForRoom(
            std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler), std::move(waitingLine)));
    };
    auto waitForRoom =
        asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable, std::move(line));
    co_await std::move(waitForRoom);
}
