#pragma once

#include "completion.hpp"
#include "dial.hpp"
#include "net_error.hpp"

#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

// getaddrinfo for any family, as it is: the hosts file, nsswitch.conf and
// resolv.conf decide. Blocks for as long as the lookup takes.
Resolved lookup(const ServerAddress& server);

// Runs lookups off the event loop on threads of its own, up to maxThreads.
// While lookups wait, threads are added one at a time: quick lookups share
// the threads there are, and slow ones soon run side by side, one a thread.
// Past maxThreads a lookup waits for a thread to come free. The thread that
// has waited least takes the next lookup; a thread with nothing to do for
// idleTime ends, so an idle process holds none.
class Resolver {
public:
    static constexpr std::size_t defaultMaxThreads = 256;
    static constexpr std::chrono::milliseconds defaultIdleTime{10000};

    explicit Resolver(std::size_t maxThreads = defaultMaxThreads, std::chrono::milliseconds idleTime = defaultIdleTime);
    // Lookups already asked for still complete; their threads end by themselves.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Completes with a Resolved on the handler's executor.
    template <typename Token>
    auto asyncLookup(ServerAddress server, Token&& token);

    // Threads that exist now, busy or idle.
    std::size_t threads() const;

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
        virtual void fail(const std::error_code& why) = 0;
    };
    template <typename Handler>
    struct LookupJob;
    struct State;

    void submit(std::unique_ptr<Job> job);

    std::shared_ptr<State> state_;
};

// The process's resolver. Never destroyed: at exit a thread may still sit in
// a lookup that nobody waits for.
Resolver& systemResolver();

template <typename Handler>
struct Resolver::LookupJob : Job {
    LookupJob(Handler handler, ServerAddress s) : completion(std::move(handler)), server(std::move(s)) {}

    void run() override { completion.post(lookup(server)); }

    void fail(const std::error_code& why) override;

    PostedCompletion<Handler> completion;
    ServerAddress server;
};

template <typename Handler>
void Resolver::LookupJob<Handler>::fail(const std::error_code& why)
{
    completion.post(
        Resolved{{}, describeError("dial", "lookup " + server.host + ": " + systemCause("pthread_create", why))});
}

template <typename Token>
auto Resolver::asyncLookup(ServerAddress server, Token&& token)
{
    auto initiation = [this](auto handler, ServerAddress host) {
        using Handler = decltype(handler);
        submit(std::make_unique<LookupJob<Handler>>(std::move(handler), std::move(host)));
    };
    return asio::async_initiate<Token, void(Resolved)>(initiation, token, std::move(server));
}
