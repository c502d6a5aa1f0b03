#include "listener.hpp"
#include "net_error.hpp"
#include "open_file_limit.hpp"
#include "options.hpp"
#include "output.hpp"
#include "relay_loops.hpp"
#include "server.hpp"
#include "usable_cores.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <malloc.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    // A peer or a reader of standard output that goes away must not end the
    // process; the failed write reports it instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Connections are served on one thread and may move bulk on another:
    // heaps shared by the threads reuse what one thread freed on the next.
    mallopt(M_ARENA_MAX, static_cast<int>(heapsFor(usableCores())));
    decideStandardOutput();

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RelayOptions options = parseRelayOptions(args);
    if (options.outcome == ParseOutcome::help) {
        writeAll(STDOUT_FILENO, relayHelp());
        return 0;
    }
    if (options.outcome == ParseOutcome::error) {
        writeAll(STDERR_FILENO, "relay-server: " + options.error + "\n");
        return 2;
    }

    // Each relayed tunnel holds two descriptors, and a few serve the process.
    const std::uint64_t fileLimit = raiseOpenFileLimit();
    const std::uint64_t wanted = 2 * std::uint64_t{options.maxConnections} + 32;
    asio::io_context io(1);
    RelayLoops loops(io.get_executor());
    Listener listener = openListener(io.get_executor(), options.listen, true);
    if (!listener.acceptor) {
        printLine({"Error listening on", formatEndpoint(options.listen) + ":", listener.error});
        return 1;
    }
    for (const auto& [cabangID, destination] : options.routes)
        printLine({"Route", showIdentifier(cabangID), "->", describeDestination(destination)});
    if (fileLimit != 0 && fileLimit < wanted)
        printLine({"Warning: the open-file limit of", std::to_string(fileLimit), "allows about",
                   std::to_string(fileLimit > 32 ? (fileLimit - 32) / 2 : 0), "tunnels, fewer than --max-connections",
                   std::to_string(options.maxConnections)});
    std::error_code ignored;
    printLine({"Relay server listening on", formatEndpoint(listener.acceptor->local_endpoint(ignored))});

    asio::co_spawn(io,
                   serveRelay(std::move(*listener.acceptor),
                              RelayConfig{std::move(options.routes), options.maxConnections, defaultRequestTimeout},
                              loops),
                   [&io](const std::exception_ptr&) { io.stop(); });
    io.run();
    finishLines(lastLinesTime);
    return 1;
}
