// libFuzzer target for the command-line parser and the integer-literal
// reader. The input is the argument list, arguments separated by NUL bytes;
// the whole input and each argument are also read as integer literals.

#include "command_line.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// The view points into an exact-size heap copy, so a read past its end is an
// AddressSanitizer error rather than a read of a terminating NUL.
void checkLiteral(std::string_view exact)
{
    const IntLiteral literal = parseIntLiteral(exact);
    require(literal.error == LiteralError::none || literal.value == 0, "a failed literal carries no value");
    if (literal.error != LiteralError::none)
        return;

    const IntLiteral decimal = parseIntLiteral(std::to_string(literal.value));
    require(decimal.error == LiteralError::none && decimal.value == literal.value,
            "a value written back in decimal reads as the same value");

    if (!exact.empty() && exact[0] != '+' && exact[0] != '-') {
        const IntLiteral plus = parseIntLiteral("+" + std::string(exact));
        require(plus.error == LiteralError::none && plus.value == literal.value, "a plus sign changes nothing");
        // Unsigned, the value is at most 2^31 - 1, so its negation fits.
        const IntLiteral minus = parseIntLiteral("-" + std::string(exact));
        require(minus.error == LiteralError::none && minus.value == -literal.value, "a minus sign negates");
    }
}

void checkCommandLine(const std::vector<std::string>& args)
{
    const CommandLine first = parseCommandLine(args);
    const CommandLine again = parseCommandLine(args);
    require(first.outcome == again.outcome && first.port == again.port && first.positional == again.positional &&
                first.error == again.error,
            "parsing is a function of the arguments");

    switch (first.outcome) {
    case ParseOutcome::ok: {
        require(first.error.empty(), "a result carries no error");
        require(first.positional.size() <= args.size(), "positional arguments come from the input");
        const std::size_t from = args.size() - first.positional.size();
        for (std::size_t i = 0; i < first.positional.size(); ++i)
            require(first.positional[i] == args[from + i], "positional arguments are the tail of the input");
        // The options before the tail decide the port; the same port given
        // once more in decimal must not change the outcome.
        std::vector<std::string> restated(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(from));
        // A "--" that ended the options cannot have been a port value.
        if (!restated.empty() && restated.back() == "--")
            restated.pop_back();
        restated.push_back("--port=" + std::to_string(first.port));
        restated.push_back("--");
        restated.insert(restated.end(), first.positional.begin(), first.positional.end());
        const CommandLine echoed = parseCommandLine(restated);
        require(echoed.outcome == ParseOutcome::ok && echoed.port == first.port &&
                    echoed.positional == first.positional,
                "the port written back in decimal parses to the same result");
        break;
    }
    case ParseOutcome::help:
        require(first.error.empty() && first.positional.empty(), "a help request carries nothing else");
        break;
    case ParseOutcome::error: {
        require(first.positional.empty(), "an error carries no positional arguments");
        const std::string_view e = first.error;
        require(e.starts_with("bad flag syntax: ") || e.starts_with("flag provided but not defined: -") ||
                    e.starts_with("flag needs an argument: -") || e.starts_with("invalid value \""),
                "an error is one of the known messages");
        break;
    }
    default: require(false, "the parser ends in exactly one of: a result, a help request, an error");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkLiteral(input);

    std::vector<std::string> args;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    for (const std::string& arg : args) {
        const std::vector<char> exact(arg.begin(), arg.end());
        checkLiteral(std::string_view(exact.data(), exact.size()));
    }
    checkCommandLine(args);
    return 0;
}
