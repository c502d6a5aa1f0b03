#include "net_error.hpp"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

std::string toUtf8(const wchar_t* text, int length)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

}  // namespace

// The system's own message for a Windows or Winsock error code, without the
// line break it ends with.
std::string systemCause(std::string_view step, int errorCode)
{
    wchar_t* text = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(errorCode), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? toUtf8(text, static_cast<int>(length)) : "error " + std::to_string(errorCode);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return std::string(step) + ": " + message;
}

// getaddrinfo reports Winsock error codes; errno plays no part.
std::string lookupCause(int rc, int)
{
    if (rc == EAI_NONAME || rc == EAI_NODATA)
        return "no such host";
    return systemCause("getaddrinfo", rc);
}
