#include "dial.hpp"

#include "completion.hpp"
#include "net_error.hpp"
#include "resolver.hpp"
#include "socket_options.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <variant>

namespace {

using asio::awaitable;
using asio::ip::tcp;

awaitable<Dialed> connectOne(const tcp::endpoint& endpoint)
{
    auto executor = co_await asio::this_coro::executor;
    Dialed result;
    tcp::socket conn(executor);
    if (const std::error_code error = openSocket(conn, endpoint.protocol())) {
        result.error = describeError("dial", formatEndpoint(endpoint), systemCause("socket", error));
        co_return result;
    }
    const std::error_code connectError = co_await connectSocket(conn, endpoint);
    if (connectError) {
        result.error = describeError("dial", formatEndpoint(endpoint), systemCause("connect", connectError));
        co_return result;
    }
    applyConnectionSettings(conn.native_handle());
    result.conn.emplace(std::move(conn));
    result.remote = endpoint;
    co_return result;
}

// Addresses one after another; the first failure is kept for the report.
awaitable<Dialed> connectSerially(std::vector<tcp::endpoint> endpoints)
{
    Dialed first;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        Dialed attempt = co_await connectOne(endpoints[i]);
        if (attempt.conn)
            co_return attempt;
        if (i == 0)
            first = std::move(attempt);
    }
    co_return first;
}

// Never completes; the race cancels it.
awaitable<void> waitForever(asio::steady_timer& timer)
{
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(noThrow);
}

// Shared by the two branches of a race between address families.
struct Race {
    asio::steady_timer headStart;
    asio::steady_timer primaryIdle;
    asio::steady_timer fallbackIdle;
    asio::steady_timer primaryGaveUp;
    std::optional<std::string> primaryError;
    std::optional<std::string> fallbackError;
    std::shared_ptr<DescriptorBudget> budget;
    // The fallback's socket beside the primary's. Held until both branches
    // have ended, when at most one socket is left.
    DescriptorLease secondSocket;
};

// A branch that fails waits for the other one unless that has failed too, so
// the race ends at the first success or when both lists are exhausted.
awaitable<Dialed> primaryBranch(Race& race, std::vector<tcp::endpoint> endpoints)
{
    Dialed attempt = co_await connectSerially(std::move(endpoints));
    if (attempt.conn || race.fallbackError)
        co_return attempt;
    race.primaryError = attempt.error;
    race.headStart.cancel();
    race.primaryGaveUp.cancel();
    co_await waitForever(race.primaryIdle);
    co_return attempt;
}

// While the primary branch dials, the fallback's socket is one descriptor
// more: it waits for one, or for the primary to give up its own.
awaitable<void> secondSocket(Race& race)
{
    using namespace asio::experimental::awaitable_operators;
    if (!race.budget)
        co_return;
    for (;;) {
        if (race.primaryError)
            co_return;
        const std::uint64_t seen = race.budget->giveBacks();
        race.secondSocket = race.budget->tryLease(1, DescriptorBudget::Use::ordinary);
        if (race.secondSocket.budget())
            co_return;
        auto either = race.budget->waitForRoom(seen) || waitForever(race.primaryGaveUp);
        co_await std::move(either);
    }
}

awaitable<Dialed> fallbackBranch(Race& race, std::vector<tcp::endpoint> endpoints)
{
    co_await race.headStart.async_wait(noThrow);
    co_await secondSocket(race);
    Dialed attempt = co_await connectSerially(std::move(endpoints));
    if (attempt.conn)
        co_return attempt;
    if (race.primaryError) {
        attempt.error = *race.primaryError;
        co_return attempt;
    }
    race.fallbackError = attempt.error;
    co_await waitForever(race.fallbackIdle);
    co_return attempt;
}

Dialed takeWinner(std::variant<Dialed, Dialed>& winner)
{
    return std::visit([](Dialed& dialed) { return std::move(dialed); }, winner);
}

}  // namespace

awaitable<Dialed> dialEndpoints(std::vector<tcp::endpoint> endpoints, std::shared_ptr<DescriptorBudget> budget)
{
    using namespace asio::experimental::awaitable_operators;
    if (endpoints.empty())
        co_return Dialed{std::nullopt, describeError("dial", "no suitable address found"), {}};
    std::vector<tcp::endpoint> primaries, fallbacks;
    for (const auto& endpoint : endpoints)
        (endpoint.protocol() == endpoints.front().protocol() ? primaries : fallbacks).push_back(endpoint);
    if (fallbacks.empty())
        co_return co_await connectSerially(std::move(primaries));

    auto executor = co_await asio::this_coro::executor;
    Race race{asio::steady_timer(executor, fallbackDelay),
              asio::steady_timer(executor),
              asio::steady_timer(executor),
              asio::steady_timer(executor),
              std::nullopt,
              std::nullopt,
              std::move(budget),
              {}};
    auto winner = co_await (primaryBranch(race, std::move(primaries)) || fallbackBranch(race, std::move(fallbacks)));
    co_return takeWinner(winner);
}

awaitable<Dialed> dialServer(const ServerAddress& server)
{
    const ConnectionSlot none;
    co_return co_await dialServer(server, none);
}

namespace {

bool needsLookup(const ServerAddress& server)
{
    std::error_code notLiteral;
    asio::ip::make_address(server.host, notLiteral);
    return static_cast<bool>(notLiteral);
}

}  // namespace

awaitable<Dialed> dialServer(const ServerAddress& server, const ConnectionSlot& slot)
{
    std::shared_ptr<DescriptorBudget> budget = slot.budget();
    // An address literal needs no resolver and cannot block: no thread hop,
    // and no descriptor. Names are looked up on the resolver's threads, never
    // on the event loop, with the descriptors a lookup may hold.
    Resolved resolved;
    if (needsLookup(server)) {
        DescriptorLease forLookup;
        if (budget) {
            auto leasing = budget->lease(DescriptorBudget::perLookup, DescriptorBudget::Use::lookup, slot.count());
            forLookup = co_await std::move(leasing);
        }
        auto lookingUp = systemResolver().asyncLookup(server, asio::use_awaitable);
        resolved = co_await std::move(lookingUp);
    } else {
        resolved = lookup(server);
    }
    co_return co_await dialResolved(std::move(resolved), std::move(budget));
}

std::optional<DescriptorLease> leaseLookupNow(const ServerAddress& server, const ConnectionSlot& slot)
{
    if (!needsLookup(server))
        return std::nullopt;
    const std::shared_ptr<DescriptorBudget>& budget = slot.budget();
    if (!budget)
        return DescriptorLease();
    DescriptorLease lease = budget->tryLease(DescriptorBudget::perLookup, DescriptorBudget::Use::lookup, slot.count());
    if (!lease.budget())
        return std::nullopt;
    return lease;
}

awaitable<Dialed> dialResolved(Resolved resolved, std::shared_ptr<DescriptorBudget> budget)
{
    if (!resolved.error.empty())
        co_return Dialed{std::nullopt, resolved.error, {}};
    co_return co_await dialEndpoints(std::move(resolved.endpoints), std::move(budget));
}
