#include "resolver.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

// Asio's own resolver hides the resolver's error code, which the error
// description needs.
Resolved lookup(const ServerAddress& server)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(server.port);
    errno = 0;
    const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &list);
    const int savedErrno = errno;
    Resolved result;
    if (rc != 0) {
        const std::string cause = lookupCause(rc, savedErrno);
        result.error = describeError("dial", "lookup " + server.host + ": " + cause);
        return result;
    }
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        asio::ip::tcp::endpoint endpoint;
        endpoint.resize(ai->ai_addrlen);
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        result.endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    if (result.endpoints.empty())
        result.error = describeError("dial", "lookup " + server.host + ": no such host");
    return result;
}

// Shared with the threads, which may outlive the Resolver.
struct Resolver::State {
    State(std::size_t max, std::chrono::milliseconds idle) : maxThreads(max), idleTime(idle) {}

    // A thread waiting for a job, woken by name. Shared with whoever wakes
    // it, who notifies it once the mutex is let go, so that it does not wake
    // only to wait for the mutex, and may meanwhile have ended.
    struct Idler {
        std::condition_variable wake;
        bool woken = false;
    };

    void serve(const std::shared_ptr<State>& self)
    {
        const auto me = std::make_shared<Idler>();
        std::unique_lock lock(mutex);
        starting = false;
        for (;;) {
            while (queue.empty()) {
                me->woken = false;
                idlers.push_back(me);
                // A notification meant for an earlier wait finds woken unset
                // and changes nothing.
                const bool timedOut = !me->wake.wait_for(lock, idleTime, [&] { return me->woken || closing; });
                if (!me->woken)
                    std::erase(idlers, me);
                if (queue.empty() && (timedOut || closing)) {
                    --threads;
                    return;
                }
            }
            std::unique_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            startAnotherIfNeeded(self);
            lock.unlock();
            job->run();
            job.reset();
            lock.lock();
        }
    }

    // Called with the mutex held. One thread starts at a time and starts the
    // next one itself while lookups still wait: a burst of quick lookups is
    // taken by the threads already there instead of a thread each, and slow
    // ones still get a thread each within moments.
    bool startAnotherIfNeeded(const std::shared_ptr<State>& self)
    {
        if (starting || idlers.size() >= queue.size() || threads >= maxThreads)
            return true;
        try {
            std::thread([self] { self->serve(self); }).detach();
        } catch (const std::system_error&) {
            return threads > 0;  // the lookups wait for a thread there is
        }
        ++threads;
        starting = true;
        return true;
    }

    const std::size_t maxThreads;
    const std::chrono::milliseconds idleTime;
    mutable std::mutex mutex;
    std::deque<std::unique_ptr<Job>> queue;
    std::size_t threads = 0;
    // Threads waiting for a job, the one that waited least last: it is the
    // one woken, so that a few threads stay warm and take the lookups while
    // the others run out their idle time and end.
    std::vector<std::shared_ptr<Idler>> idlers;
    bool starting = false;  // a thread is starting and has not looked at the queue yet
    bool closing = false;
};

Resolver::Resolver(std::size_t maxThreads, std::chrono::milliseconds idleTime)
    : state_(std::make_shared<State>(maxThreads, idleTime))
{
}

Resolver::~Resolver()
{
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    for (const auto& idler : state_->idlers)
        idler->wake.notify_one();
}

std::size_t Resolver::threads() const
{
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

void Resolver::submit(std::unique_ptr<Job> job)
{
    std::unique_lock lock(state_->mutex);
    State& state = *state_;
    state.queue.push_back(std::move(job));
    if (!state.idlers.empty()) {
        const std::shared_ptr<State::Idler> idler = std::move(state.idlers.back());
        state.idlers.pop_back();
        idler->woken = true;
        lock.unlock();
        idler->wake.notify_one();
        return;
    }
    if (state.startAnotherIfNeeded(state_))
        return;
    // No thread at all, and none can be started: the lookup would wait for ever.
    std::unique_ptr<Job> failed = std::move(state.queue.back());
    state.queue.pop_back();
    lock.unlock();
    failed->fail(std::make_error_code(std::errc::resource_unavailable_try_again));
}

Resolver& systemResolver()
{
    static Resolver* const resolver = new Resolver();
    return *resolver;
}
