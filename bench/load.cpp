// The load tool: stand-in servers and traffic drivers for measuring the tunnel
// client against a direct connection and other TCP relays. The wire format is
// in support.hpp; servers.cpp serves it, drivers.cpp and crowd.cpp drive it.

#include "roles.hpp"
#include "support.hpp"

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage = R"(usage: load ROLE [--option value ...]

servers (127.0.0.1 only; they run until killed):
  server  --port P                     sink, source or echo, as each connection asks
  relay   [--port 4000] [--id ID]      the same behind the 20-byte tunnel request
                                       ("CONN" + 16-byte id, checked against --id
                                       when given); also on [::1] when it can
  both take [--threads T]: T event loops, each on its own thread with its own
  listeners on the port (SO_REUSEPORT); by default one per CPU the process may
  run on

drivers (print one "name key=value ..." line per result, exit 1 on any fault):
  upload     --port P --bytes N        N bytes through one connection to a sink
  download   --port P --bytes N        N bytes from a source
  pingpong   --port P --seconds S [--size 64] [--bulk-first 0]
                                       echo round trips one after another;
                                       with --bulk-first, that many bytes echoed
                                       in 64K pieces before them
  short      --port P --seconds S [--workers W]
                                       connect, 1 byte echoed, close, again, on
                                       W threads at once
  many       --port P --seconds S [--tunnels 256] [--size 64] [--threads T]
                                       echo round trips one after another on
                                       every tunnel at once, the tunnels spread
                                       over T threads (default: one per CPU);
                                       p50 and p99 over all round trips
  bulk       --port P --bytes N [--tunnels 8]
                                       N bytes in all, a share per tunnel, each
                                       echoed while it is sent; a sending and a
                                       checking thread per tunnel
  concurrent --port P --connections C [--push 64K] [--burst 256] [--pause]
                                       C tunnels with one echo each, held open;
                                       then --push bytes each way on every one;
                                       --pause waits for a line on standard
                                       input after "held" and after "pushed"

common: --timeout S (default 60) bounds every wait. Sizes take K, M, G (binary).
)";

}  // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view role = argc > 1 ? argv[1] : "";
    if (role == "-h" || role == "--help" || role == "help") {
        std::fputs(usage.data(), stdout);
        return 0;
    }
    bench::raiseFdLimit();
    bench::Options options(argc, argv);
    static const std::map<std::string_view, int (*)(bench::Options&)> roles = {
        {"server", bench::runServer},     {"relay", bench::runRelay},       {"upload", bench::runUpload},
        {"download", bench::runDownload}, {"pingpong", bench::runPingPong}, {"short", bench::runShort},
        {"many", bench::runMany},         {"bulk", bench::runBulk},         {"concurrent", bench::runConcurrent},
    };
    auto found = roles.find(role);
    if (found == roles.end()) {
        std::fprintf(stderr, "%s%s", role.empty() ? "" : ("load: unknown role " + std::string(role) + "\n").c_str(),
                     usage.data());
        return 2;
    }
    return found->second(options);
}
