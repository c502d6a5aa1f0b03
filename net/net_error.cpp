/*
 * Builds error texts from the inside out: the failed step with its cause, then the operation and
 * addresses put in front.
 */
#include "net_error.hpp"

std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    // IPv6 addresses contain colons, so brackets keep the port distinguishable.
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

std::string systemCause(std::string_view step, const std::error_code& error)
{
    // Both categories hold plain system error numbers, which the platform's overload words; any
    // other category must supply its own message.
    if (error.category() == std::system_category() || error.category() == asio::system_category())
        return systemCause(step, error.value());
    return std::string(step) + ": " + error.message();
}

std::string describeError(std::string_view op, std::string_view cause)
{
    return std::string(op) + " tcp: " + std::string(cause);
}

std::string describeError(std::string_view op, std::string_view address, std::string_view cause)
{
    return std::string(op) + " tcp " + std::string(address) + ": " + std::string(cause);
}

std::string describeError(std::string_view op, const asio::ip::tcp::endpoint& local,
                          const asio::ip::tcp::endpoint& remote, std::string_view cause)
{
    return describeError(op, formatEndpoint(local) + "->" + formatEndpoint(remote), cause);
}
