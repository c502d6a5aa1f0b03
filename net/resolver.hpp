#pragma once

#include "dial.hpp"
#include "net_error.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

// The addresses of a host in the order the system's resolver gave them, or
// the error description of the failed lookup.
struct Resolved {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::string error;
};

// getaddrinfo for any family, as it is: the hosts file, nsswitch.conf and
// resolv.conf decide. Blocks for as long as the lookup takes.
Resolved lookup(const ServerAddress& server);

// Runs lookups off the event loop, each on a thread of its own as soon as it
// is asked for, up to maxThreads at once; past that a lookup waits for a
// thread to come free. A thread with nothing to do for idleTime ends, so an
// idle process holds none.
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
    LookupJob(Handler h, ServerAddress s)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          server(std::move(s))
    {
    }

    void run() override { complete(lookup(server)); }

    void fail(const std::error_code& why) override;

    // The handler runs on its own executor, never on a resolver thread.
    void complete(Resolved resolved)
    {
        asio::post(work, [h = std::move(handler), r = std::move(resolved)]() mutable { std::move(h)(std::move(r)); });
    }

    Handler handler;
    // By value: prefer() hands back the executor itself when it has no such property.
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        work;
    ServerAddress server;
};

template <typename Handler>
void Resolver::LookupJob<Handler>::fail(const std::error_code& why)
{
    complete(Resolved{{}, describeError("dial", "lookup " + server.host + ": " + systemCause("pthread_create", why))});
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
