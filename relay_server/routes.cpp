/*
 * Parses routes from options and files into the Routes map, and formats identifiers and
 * destinations for output. A file is read whole, cut into lines, and each line goes through
 * parseRoute, splitHostPort and addRoute, the same steps a --route value takes. Errors travel
 * upwards as strings, empty on success, and each level may add what it knows, such as the file
 * name and line number.
 */
#include "routes.hpp"

#include "cabang_id.hpp"
#include "quote.hpp"

#include <asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string_view trim(std::string_view text)
{
    // The carriage return lets files with CRLF line ends parse like the others.
    constexpr std::string_view blanks = " \t\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Takes an unsigned char so that bytes from 0x80 up compare as large values and are refused, not
// as negative ones.
bool isPlain(unsigned char c)
{
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
}

}  // namespace

HostPort splitHostPort(std::string_view text, std::uint16_t minPort)
{
    HostPort result;
    // The last colon, so that those inside a bracketed IPv6 address stay with the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        result.error = "missing port (expected HOST:PORT)";
        return result;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::error_code error;
        // Only checks the text; the parsed address is dropped and the host is kept as it was
        // written, without brackets.
        asio::ip::make_address_v6(std::string(host), error);
        if (error) {
            result.error = "invalid IPv6 address " + quote(host);
            return result;
        }
        result.bracketed = true;
    } else if (host.empty()) {
        result.error = "missing host before \":\"";
        return result;
    } else if (host.find(':') != std::string_view::npos) {
        // Without this, "::1:80" would pass as host "::1" and port 80, though it can equally be
        // read as an address with no port.
        result.error = "invalid host " + quote(host) + " (an IPv6 address goes in brackets, as in [::1]:PORT)";
        return result;
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f) {
            result.error = "invalid host " + quote(host);
            return result;
        }
    }
    // Wider than a port, so 70000 parses and then fails the range check; the cast below therefore
    // cuts nothing off. A number too large even for unsigned fails through error.
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < minPort || value > 65535) {
        result.error = "invalid port " + quote(port) + " (expected " + std::to_string(minPort) + "-65535)";
        return result;
    }
    result.host = std::string(host);
    result.port = static_cast<std::uint16_t>(value);
    return result;
}

ParsedRoute parseRoute(std::string_view text)
{
    ParsedRoute result;
    // The first "=" ends the identifier, which therefore cannot contain one itself.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        result.error = "missing \"=\" (expected ID=HOST:PORT)";
        return result;
    }
    const std::string_view id = trim(text.substr(0, equals));
    if (id.empty()) {
        result.error = "missing identifier before \"=\" (expected ID=HOST:PORT)";
        return result;
    }
    // The minimum of 1 refuses port 0, which is no port to dial.
    HostPort hostPort = splitHostPort(trim(text.substr(equals + 1)), 1);
    if (!hostPort.error.empty()) {
        result.error = std::move(hostPort.error);
        return result;
    }
    result.cabangID = normaliseCabangID(std::string(id));
    result.address = ServerAddress{std::move(hostPort.host), hostPort.port};
    return result;
}

std::string addRoute(Routes& routes, const std::string& cabangID, Destination destination)
{
    // emplace leaves an existing entry alone, so the first route stands. Keys are compared after
    // normalisation, so two spellings of one identifier collide.
    if (!routes.emplace(cabangID, std::move(destination)).second)
        return "a second route for " + showIdentifier(cabangID);
    return {};
}

std::string addRoutesFromText(Routes& routes, std::string_view text, std::string_view fileName)
{
    // Skipped lines count too, so the number matches what an editor shows.
    for (int number = 1; !text.empty(); ++number) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before the line is examined, so the continue below cannot loop forever. A final
        // newline leaves no text and adds no extra line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The comment is cut before trimming, which also removes the blanks in front of "#".
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        ParsedRoute route = parseRoute(line);
        std::string error =
            route.error.empty() ? addRoute(routes, route.cabangID, Destination{route.address}) : std::move(route.error);
        // Stops at the first bad line; routes from the lines before it stay in the map.
        if (!error.empty())
            return std::string(fileName) + ":" + std::to_string(number) + ": " + error;
    }
    return {};
}

std::string addRoutesFromFile(Routes& routes, const std::string& path)
{
    auto failure = [&](int error) { return "cannot read routes file " + quote(path) + ": " + std::strerror(error); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure(errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return failure(error);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return addRoutesFromText(routes, text, path);
}

std::string describeDestination(const Destination& destination)
{
    if (!destination.address)
        return "echo";
    const ServerAddress& address = *destination.address;
    // The host is stored without brackets, so a colon in it is what tells an IPv6 address; the
    // brackets keep its colons apart from the port's.
    const bool ipv6 = address.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::string showIdentifier(std::string_view cabangID)
{
    // One byte that is not plain is enough to quote the whole identifier.
    for (unsigned char c : cabangID)
        if (!isPlain(c))
            return quote(cabangID);
    return std::string(cabangID);
}
