#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::int32_t defaultPort = 3310;
inline constexpr std::string_view usageLine = "Usage: client [--port=<port>] <cabang_id>";

enum class ParseOutcome { ok, help, error };

struct CommandLine {
    ParseOutcome outcome = ParseOutcome::ok;
    std::int32_t port = defaultPort;
    std::vector<std::string> positional;
    std::string error;  // the error line without its newline, when outcome is error
};

// Parses the arguments after the program name. Stops at the first help request
// or error from the left.
CommandLine parseCommandLine(std::span<const std::string> args);

enum class LiteralError { none, syntax, range };

struct IntLiteral {
    std::int32_t value = 0;
    LiteralError error = LiteralError::none;
};

// Integer literal with an optional sign, 0x/0o/0b prefixes, leading-zero octal
// and single underscores between digits, in the signed 32-bit range.
IntLiteral parseIntLiteral(std::string_view text);

// "Usage of <programName>:\n" and the option entry, as two separate writes.
std::string helpHeader(std::string_view programName);
std::string helpDefaults();
