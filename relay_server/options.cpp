/*
 * Turns the command line into a RelayOptions, a request for help or a single error message.
 * parseRelayOptions starts from the default address and connection limit and walks the arguments
 * once, changing the result as it goes. Routes from all three route options land in one map
 * through addRoute, so an identifier given twice is caught across options too. An error hands back
 * a fresh result that carries none of the settings gathered so far, so callers look at the outcome
 * before the other fields.
 */
#include "options.hpp"

#include "cabang_id.hpp"
#include "quote.hpp"
#include "server.hpp"

#include <charconv>
#include <optional>

namespace {

RelayOptions fail(std::string error)
{
    RelayOptions result;
    result.outcome = ParseOutcome::error;
    result.error = std::move(error);
    return result;
}

// Accepts a string only if all of it is decimal digits: from_chars skips no blanks and takes no
// sign for an unsigned type, and the end check refuses trailing text. "12" gives 12; "12x", "+5",
// "0", an empty string and a number too large for size_t give nothing.
std::optional<std::size_t> parsePositive(std::string_view text)
{
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

}  // namespace

ListenAddress parseListenAddress(std::string_view text)
{
    ListenAddress result;
    // A minimum of 0 lets port 0 through, which a route may not have; binding to it leaves the
    // choice of port to the system.
    HostPort hostPort = splitHostPort(text, 0);
    if (!hostPort.error.empty()) {
        result.error = std::move(hostPort.error);
        return result;
    }
    std::error_code error;
    // The brackets pick the address family. Neither call looks up names, so "localhost:4000"
    // splits well but ends in the error below.
    const auto address = hostPort.bracketed ? asio::ip::address(asio::ip::make_address_v6(hostPort.host, error))
                                            : asio::ip::address(asio::ip::make_address_v4(hostPort.host, error));
    if (error) {
        result.error = "invalid address " + quote(hostPort.host) + " (expected a numeric IPv4 address or [IPv6])";
        return result;
    }
    result.endpoint = asio::ip::tcp::endpoint(address, hostPort.port);
    return result;
}

RelayOptions parseRelayOptions(std::span<const std::string> args)
{
    RelayOptions result;
    // The error of this parse is not looked at, so the default must stay a valid numeric address.
    result.listen = parseListenAddress(defaultListenAddress).endpoint;
    result.maxConnections = defaultMaxConnections;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            result.outcome = ParseOutcome::help;
            return result;
        }
        if (!arg.starts_with("--"))
            return fail("unexpected argument " + quote(arg) + " (see --help)");
        std::string name = arg;
        std::optional<std::string> value;
        // Split at the first "=", since a route has one of its own: "--route=ABC=db:5432" gives
        // the value "ABC=db:5432".
        if (const auto equals = arg.find('='); equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        // Checked before a value is sought, so an unknown last option is reported as unknown. A
        // name added here needs its own branch below, or the final else reads it as
        // --max-connections.
        if (name != "--listen" && name != "--route" && name != "--routes" && name != "--echo-route" &&
            name != "--max-connections")
            return fail("unknown option " + quote(name) + " (see --help)");
        if (!value) {
            if (i + 1 == args.size())
                return fail("option " + name + " needs a value");
            // Takes the next argument whatever it looks like, even "--help", and moves the loop
            // past it.
            value = args[++i];
        }
        const auto invalid = [&](const std::string& why) {
            std::string message = "invalid ";
            message.append(name).append(" ").append(quote(*value)).append(": ").append(why);
            return fail(message);
        };
        if (name == "--listen") {
            ListenAddress listen = parseListenAddress(*value);
            if (!listen.error.empty())
                return invalid(listen.error);
            // A repeated --listen replaces the earlier one, whereas routes add up.
            result.listen = listen.endpoint;
        } else if (name == "--route") {
            ParsedRoute route = parseRoute(*value);
            if (!route.error.empty())
                return invalid(route.error);
            if (std::string error = addRoute(result.routes, route.cabangID, Destination{route.address}); !error.empty())
                return invalid(error);
        } else if (name == "--routes") {
            // Passed on without the "invalid" wording, as these messages already name the file.
            if (std::string error = addRoutesFromFile(result.routes, *value); !error.empty())
                return fail(error);
        } else if (name == "--echo-route") {
            if (value->empty())
                return invalid("missing identifier");
            if (std::string error = addRoute(result.routes, normaliseCabangID(*value), Destination{}); !error.empty())
                return invalid(error);
        } else {
            const auto limit = parsePositive(*value);
            if (!limit)
                return invalid("not a positive whole number");
            result.maxConnections = *limit;
        }
    }
    // Tested after the loop, so that a routes file holding nothing but comments is caught as well.
    if (result.routes.empty())
        return fail("no routes: give at least one --route, --routes or --echo-route (see --help)");
    return result;
}

std::string relayHelp()
{
    // The address, limit and timeout are written out by hand here and must change together with
    // defaultListenAddress, defaultMaxConnections and defaultRequestTimeout.
    return R"(Usage: relay-server [options]

Takes tunnel requests ("CONN" and a 16-byte branch identifier, as the tunnel
client sends them) and relays each tunnel to the address routed for its
identifier. Prints one line per event on standard output.

Options:
  --listen=ADDR:PORT     where to listen (default 127.0.0.1:4000); 0.0.0.0 or
                         [::] exposes the relay to the network
  --route=ID=HOST:PORT   send the tunnels of branch ID to HOST:PORT; repeatable.
                         ID is normalised like the client's: ABC stands for
                         ABC0000000000000
  --routes=FILE          routes from FILE, one ID=HOST:PORT per line; "#"
                         starts a comment
  --echo-route=ID        answer the tunnels of branch ID with a built-in echo
                         service, for trying things out
  --max-connections=N    tunnels open at once (default 4096); further
                         connections are closed at once
  -h, --help             this help

A tunnel request must be complete within 10 seconds.
)";
}
