/*
 * Turns the program arguments into a port, positional arguments, a help request or an error line.
 * parseCommandLine walks the arguments from the left and hands each port value to parseIntLiteral,
 * which takes off the sign and leaves base and digits to parseMagnitude. Failures travel back up
 * as LiteralError values, and only parseCommandLine turns them into text, through fail. No state
 * is kept between calls, and the results own their strings, so the arguments need to live only for
 * the call.
 */
#include "command_line.hpp"

#include "quote.hpp"

namespace {

constexpr std::string_view portName = "port";
// The default stands here as text, so a new defaultPort needs a change here too.
constexpr std::string_view portDescription = "Port to listen on (default: 3310)";

// Sets the bit that separates upper from lower case. Other characters may change too, but none of
// them lands between 'a' and 'z', so range checks on the result hold.
char lower(char c)
{
    return static_cast<char>(c | ('x' - 'X'));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresValid(std::string_view s)
{
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    if (!s.empty() && (s[0] == '+' || s[0] == '-'))
        s.remove_prefix(1);
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, so 0x_1F passes while _1 and 1__2 fail.
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0')
                return false;
            saw = '_';
            continue;
        }
        if (saw == '_')
            return false;
        saw = '!';
    }
    return saw != '_';
}

// The magnitude without sign, limited to 32 bits unsigned as the range check
// of the signed value needs nothing wider. A malformed text is a syntax error
// even when its digits already overflow, so the whole text is checked first.
LiteralError parseMagnitude(std::string_view s, std::uint64_t& magnitude)
{
    constexpr std::uint64_t maxMagnitude = 0xFFFFFFFFu;
    if (s.empty())
        return LiteralError::syntax;
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A lone 0 leaves no digits and yields 0. A bare 0x also lands here and fails, as x is
            // no octal digit.
            base = 8;
            s.remove_prefix(1);
        }
    }
    bool underscores = false;
    bool tooLarge = false;
    std::uint64_t n = 0;
    for (char c : s) {
        unsigned digit;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (isDigit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return LiteralError::syntax;
        }
        if (digit >= base)
            return LiteralError::syntax;
        // Once past the limit n stays frozen; before that it has at most 32 bits, so times 16 plus
        // 15 fits easily in 64.
        if (!tooLarge) {
            n = n * base + digit;
            tooLarge = n > maxMagnitude;
        }
    }
    if (underscores && !underscoresValid(whole))
        return LiteralError::syntax;
    if (tooLarge)
        return LiteralError::range;
    magnitude = n;
    return LiteralError::none;
}

CommandLine fail(std::string error)
{
    CommandLine result;
    result.outcome = ParseOutcome::error;
    result.error = std::move(error);
    return result;
}

}  // namespace

IntLiteral parseIntLiteral(std::string_view text)
{
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    if (LiteralError error = parseMagnitude(s, magnitude); error != LiteralError::none)
        return {0, error};
    // The negative side reaches one further: -2147483648 passes, 2147483648 is a range error.
    constexpr std::uint64_t limit = std::uint64_t{1} << 31;
    if (negative ? magnitude > limit : magnitude >= limit)
        return {0, LiteralError::range};
    const auto value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return {static_cast<std::int32_t>(value), LiteralError::none};
}

CommandLine parseCommandLine(std::span<const std::string> args)
{
    CommandLine result;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone - is a positional argument and ends the flags, as does any text without a leading
        // minus.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t minuses = 1;
        if (arg[1] == '-') {
            ++minuses;
            // A bare -- is swallowed, and what follows is positional even with a leading minus.
            if (arg.size() == 2) {
                ++i;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail("bad flag syntax: " + arg);
        ++i;

        std::optional<std::string_view> value;
        // --port= gives an empty value, which fails as a parse error instead of taking the next
        // argument.
        if (auto equals = name.find('=', 1); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name != portName) {
            if (name == "h" || name == "help") {
                result.outcome = ParseOutcome::help;
                return result;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!value) {
            if (i == args.size())
                return fail("flag needs an argument: -" + std::string(name));
            // The next argument is taken whatever it looks like: -port -h is an invalid value, not
            // a help request.
            value = args[i++];
        }
        IntLiteral literal = parseIntLiteral(*value);
        if (literal.error != LiteralError::none) {
            const char* reason = literal.error == LiteralError::range ? "value out of range" : "parse error";
            return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " + reason);
        }
        // A repeated flag overwrites the earlier port.
        result.port = literal.value;
    }
    result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
}

std::string helpHeader(std::string_view programName)
{
    return "Usage of " + std::string(programName) + ":\n";
}

std::string helpDefaults()
{
    return "  -" + std::string(portName) + " int\n    \t" + std::string(portDescription) + " (default " +
           std::to_string(defaultPort) + ")\n";
}
