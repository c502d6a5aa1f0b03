#include "process.hpp"

#include <windows.h>

// Ctrl+C, Ctrl+Break and closing the console keep the system's handling,
// which ends the process; there is nothing else to set up.
void prepareProcess() {}

// The arguments that main receives went through the ANSI code page, which
// loses what it cannot show: the wide command line has them whole.
std::vector<std::string> programArguments(int, char*[])
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument.data(), size, nullptr, nullptr);
        argument.pop_back();  // the terminating NUL
        arguments.push_back(std::move(argument));
    }
    ::LocalFree(wide);
    return arguments;
}
