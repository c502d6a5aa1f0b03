#include "reset_watch_windows.hpp"

#include <winsock2.h>

std::unique_ptr<ResetWatch> ResetWatch::open(asio::ip::tcp::socket& socket)
{
    const WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT)
        return nullptr;
    asio::windows::object_handle signal(socket.get_executor(), event);
    if (::WSAEventSelect(socket.native_handle(), event, FD_CLOSE) != 0)
        return nullptr;
    return std::unique_ptr<ResetWatch>(new ResetWatch(socket, std::move(signal)));
}

ResetWatch::ResetWatch(asio::ip::tcp::socket& socket, asio::windows::object_handle signal)
    : socket_(socket), signal_(std::move(signal))
{
}

// The socket stays non-blocking, as the relay wants it.
ResetWatch::~ResetWatch()
{
    ::WSAEventSelect(socket_.native_handle(), nullptr, 0);
}

// Windows gives the reset's code with the end; Wine gives none, but its poll
// reports an error for a reset and not for an orderly end.
bool ResetWatch::reset()
{
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(socket_.native_handle(), signal_.native_handle(), &events) == 0 &&
        (events.lNetworkEvents & FD_CLOSE) && events.iErrorCode[FD_CLOSE_BIT] != 0)
        return true;
    WSAPOLLFD state{socket_.native_handle(), POLLRDNORM, 0};
    return ::WSAPoll(&state, 1, 0) == 1 && (state.revents & POLLERR);
}
