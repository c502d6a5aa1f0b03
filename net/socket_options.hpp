#pragma once

#include <asio/ip/tcp.hpp>
#include <system_error>

// The system's socket handle: a descriptor, or on Windows a wrapper that
// converts to the Winsock SOCKET.
using NativeSocket = asio::ip::tcp::socket::native_handle_type;

// Every connection, accepted or dialled: no-delay, then keep-alive with the
// first probe after 15 s idle, probes every 15 s, 9 probes. Failures are
// deliberately silent; a keep-alive failure skips the settings after it.
void applyConnectionSettings(NativeSocket fd);

// Gives Asio a descriptor of ours, opened non-blocking and close-on-exec, and
// tells it the socket is non-blocking (Linux; Windows sockets come from Asio).
// The socket owns the descriptor from then on; on failure it is closed.
std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, NativeSocket fd);

// Opens socket as a non-blocking TCP socket of the protocol's family that
// child processes do not get.
std::error_code openSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);

// Windows only: Winsock handles are inheritable unless told otherwise, while
// Linux opens and accepts its sockets close-on-exec from the start.
void keepFromChildren(NativeSocket fd);

// Bytes written to the connection that its peer has not acknowledged yet;
// true where the system cannot tell (Windows).
bool holdsUnacknowledged(NativeSocket fd);

// Closing can fail only in ways nobody could act on: the socket is gone either way.
inline void closeQuietly(asio::ip::tcp::socket& conn)
{
    std::error_code ignored;
    conn.close(ignored);
}
