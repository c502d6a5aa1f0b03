#pragma once

#include "dial.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Where the tunnels of one branch go: an address to dial, or, without one, the
// relay's own echo service.
struct Destination {
    std::optional<ServerAddress> address;
};

// Keyed by the 16-byte identifier, normalised as the client normalises its own.
using Routes = std::map<std::string, Destination>;

// "HOST:PORT" split at its last colon; an IPv6 host comes in brackets, which
// are taken off. The error is empty on success.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool bracketed = false;
    std::string error;
};
HostPort splitHostPort(std::string_view text, std::uint16_t minPort);

// "ID=HOST:PORT", as given to --route and on a line of a routes file. The
// identifier comes back normalised; the error is empty on success.
struct ParsedRoute {
    std::string cabangID;
    ServerAddress address;
    std::string error;
};
ParsedRoute parseRoute(std::string_view text);

// Adds the route unless its identifier has one already; returns the error.
std::string addRoute(Routes& routes, const std::string& cabangID, Destination destination);

// One route per line; from "#" to the end of a line is a comment; blank lines
// are skipped. The error names the line: "routes.txt:3: ...".
std::string addRoutesFromText(Routes& routes, std::string_view text, std::string_view fileName);
std::string addRoutesFromFile(Routes& routes, const std::string& path);

// "127.0.0.1:5432", "[::1]:5432", "db.example.com:5432" or "echo".
std::string describeDestination(const Destination& destination);

// An identifier as it is, when it is printable ASCII without spaces, quotes
// or backslashes; otherwise quoted, safe for a terminal.
std::string showIdentifier(std::string_view cabangID);
