#include "output.hpp"

#include <io.h>
#include <string>
#include <windows.h>

// A console shows text as Unicode, so a line for it is converted from UTF-8
// and written in one call; pipes and files get the bytes unchanged. Going
// around the C runtime also keeps its text mode from adding CRs.
void writeAll(int fd, std::string_view bytes)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || bytes.empty())
        return;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const int size = static_cast<int>(bytes.size());
        std::wstring text(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0)),
                          L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, text.data(), static_cast<int>(text.size()));
        DWORD written = 0;
        ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0)
            return;
        bytes.remove_prefix(written);
    }
}

// Consoles and pipes here have no write that refuses instead of blocking:
// every line goes through the writer thread.
bool writeStandardOutputNow(std::string_view)
{
    return false;
}

OutputSink classifyOutput(int fd)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return OutputSink::none;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode))
        return OutputSink::terminal;
    switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK: return OutputSink::file;
    case FILE_TYPE_PIPE: return OutputSink::pipe;
    default: return OutputSink::other;
    }
}
