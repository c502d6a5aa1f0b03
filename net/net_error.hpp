#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <system_error>

// "127.0.0.1:4000" or "[::1]:4000".
std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint);

// The cause of a failed system step: "connect: Connection refused".
std::string systemCause(std::string_view step, int errnoValue);
std::string systemCause(std::string_view step, const std::error_code& error);

// The cause of a failed getaddrinfo from its result and the errno it left:
// "no such host" when the name has no address.
std::string lookupCause(int rc, int savedErrno);

// Error descriptions: "<op> tcp[ <address>]: <cause>".
std::string describeError(std::string_view op, std::string_view cause);
std::string describeError(std::string_view op, std::string_view address, std::string_view cause);
std::string describeError(std::string_view op, const asio::ip::tcp::endpoint& local,
                          const asio::ip::tcp::endpoint& remote, std::string_view cause);
