#include "process.hpp"

#include "open_file_limit.hpp"

#include <csignal>

void prepareProcess()
{
    // A peer or a reader of standard output that goes away must not end the
    // process; the failed write reports it instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Each tunnel holds two descriptors: allow as many as the system lets us.
    raiseOpenFileLimit();
}

std::vector<std::string> programArguments(int argc, char* argv[])
{
    return std::vector<std::string>(argv, argv + argc);
}
