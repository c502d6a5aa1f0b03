#include "cabang_id.hpp"
#include "command_line.hpp"
#include "listener.hpp"
#include "output.hpp"
#include "process.hpp"
#include "relay_loops.hpp"
#include "tunnel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <unistd.h>

int main(int argc, char* argv[])
{
    prepareProcess();
    decideStandardOutput();

    const std::vector<std::string> arguments = programArguments(argc, argv);
    const std::string programName = arguments.empty() ? "client" : arguments.front();
    const std::vector<std::string> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    const CommandLine commandLine = parseCommandLine(args);
    if (commandLine.outcome != ParseOutcome::ok) {
        if (commandLine.outcome == ParseOutcome::error)
            writeAll(STDERR_FILENO, commandLine.error + "\n");
        writeAll(STDERR_FILENO, helpHeader(programName));
        writeAll(STDERR_FILENO, helpDefaults());
        return commandLine.outcome == ParseOutcome::help ? 0 : 2;
    }
    if (commandLine.positional.size() != 1) {
        printLine({usageLine});
        return 2;
    }
    const std::string cabangID = normaliseCabangID(commandLine.positional.front());

    asio::io_context io(1);
    // Declared after io, so the bulk loops' threads end while the loop that
    // accepts can still take back the slots of their tunnels.
    RelayLoops loops(io.get_executor());
    Listener listener = openListener(io.get_executor(), commandLine.port);
    if (!listener.acceptor) {
        printLine({"Error listening on", bindAddress(commandLine.port), ":", listener.error});
        return 1;
    }
    printLine({"Client listening on", bindAddress(commandLine.port)});

    // The accept loop ends only when it can no longer serve: the process ends
    // too, with its tunnels, and says so in its status, once its line is out.
    asio::co_spawn(io, acceptLoop(std::move(*listener.acceptor), cabangID, loops),
                   [&io](const std::exception_ptr&) { io.stop(); });
    io.run();
    finishLines(lastLinesTime);
    return 1;
}
