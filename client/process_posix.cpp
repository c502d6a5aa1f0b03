#include "process.hpp"

#include "open_file_limit.hpp"
#include "relay_loops.hpp"
#include "usable_cores.hpp"

#include <csignal>
#include <malloc.h>

void prepareProcess()
{
    // A peer or a reader of standard output that goes away must not end the
    // process; the failed write reports it instead.
    std::signal(SIGPIPE, SIG_IGN);
    // A tunnel that starts moving bulk moves to another thread: with heaps
    // shared by the threads, what it freed on the first is reused on the
    // second, instead of staying with the first thread's own heap.
    mallopt(M_ARENA_MAX, static_cast<int>(heapsFor(usableCores())));
    // Each tunnel holds two descriptors: allow as many as the system lets us.
    raiseOpenFileLimit();
}

std::vector<std::string> programArguments(int argc, char* argv[])
{
    return std::vector<std::string>(argv, argv + argc);
}
