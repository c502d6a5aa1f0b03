#pragma once

#include "routes.hpp"

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view defaultListenAddress = "127.0.0.1:4000";

enum class ParseOutcome { ok, help, error };

struct RelayOptions {
    ParseOutcome outcome = ParseOutcome::ok;
    asio::ip::tcp::endpoint listen;
    Routes routes;
    std::size_t maxConnections = 0;
    std::string error;  // one line without its newline, when outcome is error
};

// Parses the arguments after the program name, left to right, stopping at
// the first help request or error. Reads the routes files it names. Options
// take their value as --name=value or --name value.
RelayOptions parseRelayOptions(std::span<const std::string> args);

// "ADDR:PORT" with a numeric IPv4 address or a bracketed IPv6 address.
struct ListenAddress {
    asio::ip::tcp::endpoint endpoint;
    std::string error;
};
ListenAddress parseListenAddress(std::string_view text);

std::string relayHelp();
