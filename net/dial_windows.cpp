/*
 * Leaves the connect to Asio and returns its failure as a value.
 */
#include "completion.hpp"
#include "dial.hpp"

asio::awaitable<std::error_code> connectSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint)
{
    auto [error] = co_await socket.async_connect(endpoint, noThrow);
    co_return error;
}
