#include "socket_options.hpp"

#include <mstcpip.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

// From ws2ipdef.h of Windows 10 1709 and later; MinGW's headers lack them.
constexpr int tcpKeepIdle = 3;
constexpr int tcpKeepCount = 16;
constexpr int tcpKeepInterval = 17;

bool setIntOption(SOCKET socket, int level, int name, int value)
{
    return ::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Older systems take idle time and interval only in one call, with the number
// of probes fixed by the system.
bool setKeepAliveValues(SOCKET socket)
{
    tcp_keepalive values{1, 15000, 15000};
    DWORD returned = 0;
    return ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

}  // namespace

void keepFromChildren(NativeSocket fd)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(fd)), HANDLE_FLAG_INHERIT, 0);
}

void applyConnectionSettings(NativeSocket fd)
{
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (!setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        return;
    if (setIntOption(fd, IPPROTO_TCP, tcpKeepIdle, 15)) {
        if (setIntOption(fd, IPPROTO_TCP, tcpKeepInterval, 15))
            setIntOption(fd, IPPROTO_TCP, tcpKeepCount, 9);
        return;
    }
    setKeepAliveValues(fd);
}

// Winsock has no cheap count of a connection's unacknowledged bytes.
bool holdsUnacknowledged(NativeSocket)
{
    return true;
}

// Winsock sockets are inheritable unless told otherwise.
std::error_code openSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol)
{
    std::error_code error;
    socket.open(protocol, error);
    if (!error)
        keepFromChildren(socket.native_handle());
    return error;
}
