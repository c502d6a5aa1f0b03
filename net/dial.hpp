#pragma once

#include "connection_slot.hpp"
#include "descriptor_budget.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct ServerAddress {
    std::string host;
    std::uint16_t port;
};

// A connection, or the error description of the failure to make one.
// The connection is non-blocking, and Asio knows it.
struct Dialed {
    std::optional<asio::ip::tcp::socket> conn;
    std::string error;
    asio::ip::tcp::endpoint remote;  // the address connected to
};

// The addresses of a host in the order the system's resolver gave them, or
// the error description of the failed lookup.
struct Resolved {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::string error;
};

// The other address family starts this long after the first, unless the first
// has failed completely before.
inline constexpr std::chrono::milliseconds fallbackDelay{300};

// Resolves the host (any family, order kept) and dials its addresses. With the
// slot of a connection from a budget, the lookup takes its descriptors from
// that budget, waiting for them if need be, and so does a second socket while
// both families are dialled; the one connection it makes is the slot's. A
// lookup that would wait while the slot is all that is taken goes ahead, as
// nothing would ever make room: it meets its failure instead of a wait.
asio::awaitable<Dialed> dialServer(const ServerAddress& server, const ConnectionSlot& slot);
asio::awaitable<Dialed> dialServer(const ServerAddress& server);

// For a lookup started ahead of the dial: the descriptors of the lookup that
// dialServer would make for the slot's connection, if they are free now (an
// empty lease where no budget is kept); none where the host is an address
// literal, or they are not free, and dialServer is to do it all.
std::optional<DescriptorLease> leaseLookupNow(const ServerAddress& server, const ConnectionSlot& slot);

// Dials what such a lookup found, as dialServer would; its error otherwise.
asio::awaitable<Dialed> dialResolved(Resolved resolved, std::shared_ptr<DescriptorBudget> budget);

// Dials resolved addresses: the first address's family in order, the other
// family after fallbackDelay or at once when the first is exhausted. The first
// success wins; the failure reported is that of the first address.
asio::awaitable<Dialed> dialEndpoints(std::vector<asio::ip::tcp::endpoint> endpoints,
                                      std::shared_ptr<DescriptorBudget> budget = {});

// Connects a socket from openSocket; the error of the failed attempt, if any.
asio::awaitable<std::error_code> connectSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint);
