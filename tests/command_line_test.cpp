/*
 * Calls the parsing, quoting, help and identifier functions directly, without starting a client,
 * and compares their results with tables of expected values. The command-line and quoting tables
 * feed parameterised tests, so a row there is a test of its own; the literal, padding and
 * identifier tables are loops inside one test, which trace the current row. Enumerators are turned
 * into names before comparison, so that a failure reads as words. quote() is itself under test and
 * also prints the inputs of other cases, so a change in it alters their failure messages too. The
 * tests keep no mutable state between them.
 */
#include "cabang_id.hpp"
#include "command_line.hpp"
#include "quote.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

// One row of the parser table. The three factories below fill it by position, so a new or moved
// field must be matched in their brace lists.
struct CommandLineCase {
    const char* name;
    Args args;
    ParseOutcome outcome;
    std::string error;
    // Compared only when the expected outcome is ok, as is positional; for help and error rows
    // both are mere filler.
    std::int32_t port = defaultPort;
    Args positional;
};

// Takes the port and the remaining arguments explicitly, because these are the rows where both are
// checked. The expected error text is empty.
CommandLineCase ok(const char* name, Args args, std::int32_t port, Args positional)
{
    return {name, std::move(args), ParseOutcome::ok, "", port, std::move(positional)};
}

// A help row still checks one thing besides the outcome: the error text must be empty, even where
// a bad option follows the help request.
CommandLineCase help(const char* name, Args args)
{
    return {name, std::move(args), ParseOutcome::help, "", defaultPort, {}};
}

// The text is the bare message, without the help block or a trailing newline.
CommandLineCase error(const char* name, Args args, std::string text)
{
    return {name, std::move(args), ParseOutcome::error, std::move(text), defaultPort, {}};
}

// gtest finds this operator through the argument's namespace and uses it to print the parameter of
// a failed test. Quoting keeps empty arguments and control characters visible: the arguments
// --port= and ABC print as "--port=" "ABC" after the case name.
std::ostream& operator<<(std::ostream& out, const CommandLineCase& c)
{
    out << c.name << ":";
    for (const std::string& arg : c.args)
        out << " " << quote(arg);
    return out;
}

// Gives the comparison in the test a word to print instead of a bare enumerator value. With no
// default label, a compiler that warns about unhandled enumerators can point here when one is
// added.
const char* outcomeName(ParseOutcome outcome)
{
    switch (outcome) {
    case ParseOutcome::ok: return "ok";
    case ParseOutcome::help: return "help";
    case ParseOutcome::error: return "error";
    }
    // Reached only by a value that matches no label above; without it the function would run off
    // its end.
    return "?";
}

// Does for literal errors what outcomeName does for parse outcomes, and needs a new label in the
// same way.
const char* literalErrorName(LiteralError error)
{
    switch (error) {
    case LiteralError::none: return "none";
    case LiteralError::syntax: return "syntax";
    case LiteralError::range: return "range";
    }
    return "?";
}

// Arguments are read from the left and the first one that settles the matter wins: -h before
// --port=x is help, the reverse is an error. For {"--", "--", "A"} the first -- ends the options
// and is dropped, so the second stays positional. Messages name an option with one minus however
// it was typed, but bad syntax is echoed whole. The rows spell out 3310 rather than defaultPort,
// which pins the default itself. "\xff"s + "5" is split because a hex escape would swallow the 5.
const std::vector<CommandLineCase> commandLineCases = {
    ok("NoArguments", {}, 3310, {}),
    ok("IdentifierOnlyKeepsDefaultPort", {"ABC"}, 3310, {"ABC"}),
    ok("OneMinusWithEquals", {"-port=1234", "ABC"}, 1234, {"ABC"}),
    ok("TwoMinusesWithEquals", {"--port=1234", "ABC"}, 1234, {"ABC"}),
    ok("OneMinusWithNextArgument", {"-port", "1234", "ABC"}, 1234, {"ABC"}),
    ok("TwoMinusesWithNextArgument", {"--port", "1234", "ABC"}, 1234, {"ABC"}),
    ok("HexValue", {"--port=0x10", "ABC"}, 16, {"ABC"}),
    ok("LeadingZeroIsOctal", {"--port=010", "ABC"}, 8, {"ABC"}),
    ok("UnderscoreBetweenDigits", {"--port=1_000", "ABC"}, 1000, {"ABC"}),
    ok("PortZero", {"--port=0", "ABC"}, 0, {"ABC"}),
    // Range checking belongs to the listener, not the parser.
    ok("MinusOnePassesParser", {"--port=-1", "ABC"}, -1, {"ABC"}),
    ok("AboveTcpRangePassesParser", {"--port=65536", "ABC"}, 65536, {"ABC"}),
    ok("LargestInt32", {"--port=2147483647", "ABC"}, 2147483647, {"ABC"}),
    ok("SmallestInt32", {"--port=-2147483648", "ABC"}, std::numeric_limits<std::int32_t>::min(), {"ABC"}),
    ok("NextArgumentIsValueEvenWithMinus", {"-port", "-5", "ABC"}, -5, {"ABC"}),
    ok("RepeatedPortLastWins", {"--port=1", "-port", "2", "--port=3", "ABC"}, 3, {"ABC"}),
    ok("SlashQuestionIsPositional", {"/?"}, 3310, {"/?"}),
    ok("LoneMinusIsPositional", {"-"}, 3310, {"-"}),
    ok("EmptyArgumentIsPositional", {""}, 3310, {""}),
    ok("EverythingAfterFirstPositionalIsPositional", {"", "-port=1", "-h"}, 3310, {"", "-port=1", "-h"}),
    ok("OptionAfterIdentifierIsPositional", {"ABC", "--port=1"}, 3310, {"ABC", "--port=1"}),
    ok("TwoIdentifiers", {"A", "B"}, 3310, {"A", "B"}),
    ok("DoubleMinusEndsOptions", {"--", "-x"}, 3310, {"-x"}),
    ok("DoubleMinusAfterOption", {"--port=5", "--", "--port=6"}, 5, {"--port=6"}),
    ok("OnlyFirstDoubleMinusIsDropped", {"--", "--", "A"}, 3310, {"--", "A"}),
    ok("HelpAfterDoubleMinusIsPositional", {"--", "-h"}, 3310, {"-h"}),

    help("OneMinusH", {"-h"}),
    help("TwoMinusesH", {"--h"}),
    help("OneMinusHelp", {"-help"}),
    help("TwoMinusesHelp", {"--help"}),
    help("HelpWithValue", {"-help=x"}),
    help("HWithEmptyValue", {"--h="}),
    help("HelpBeforeIdentifier", {"-h", "ABC"}),
    help("HelpAfterGoodOption", {"--port=5", "-h"}),
    help("HelpBeforeBadValue", {"-h", "--port=x"}),
    help("HelpBeforeUndefinedOption", {"--help", "-P"}),
    help("HelpBeforeMissingValue", {"-help", "--port"}),

    error("BadValueBeforeHelp", {"--port=x", "-h"}, "invalid value \"x\" for flag -port: parse error"),
    error("UndefinedOptionBeforeHelp", {"-P", "-h"}, "flag provided but not defined: -P"),
    error("EightIsNoOctalDigit", {"--port=08"}, "invalid value \"08\" for flag -port: parse error"),
    error("ValueOutOfRange", {"--port=99999999999", "ABC"},
          "invalid value \"99999999999\" for flag -port: value out of range"),
    error("JustAboveInt32", {"-port", "2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"),
    error("MalformedLongValueIsParseError", {"--port=99999999999x"},
          "invalid value \"99999999999x\" for flag -port: parse error"),
    error("EmptyValueAfterEquals", {"--port=", "ABC"}, "invalid value \"\" for flag -port: parse error"),
    error("EmptyNextArgument", {"--port", "", "ABC"}, "invalid value \"\" for flag -port: parse error"),
    // The next argument is taken as the value whatever it looks like.
    error("DoubleMinusTakenAsValue", {"-port", "--", "ABC"}, "invalid value \"--\" for flag -port: parse error"),
    error("FirstEqualsSplitsNameAndValue", {"-port==5"}, "invalid value \"=5\" for flag -port: parse error"),
    error("ValueIsQuotedWithEscapes", {"--port=a\"b\\\t"},
          "invalid value \"a\\\"b\\\\\\t\" for flag -port: parse error"),
    error("C1ControlInValueIsEscaped", {"--port=1\xc2\x85"}, "invalid value \"1\\u0085\" for flag -port: parse error"),
    error("InvalidUtf8InValueIsEscaped", {"--port=\xff"s + "5"},
          "invalid value \"\\xff5\" for flag -port: parse error"),
    error("NonAsciiDigitStays", {"--port=\xd9\xa3"}, "invalid value \"\xd9\xa3\" for flag -port: parse error"),
    error("CapitalP", {"-P"}, "flag provided but not defined: -P"),
    error("NamesAreCaseSensitive", {"--Port=1"}, "flag provided but not defined: -Port"),
    error("HelpNameIsCaseSensitive", {"-Help"}, "flag provided but not defined: -Help"),
    error("UndefinedNameWithoutValue", {"--verbose=1"}, "flag provided but not defined: -verbose"),
    error("UndefinedOptionAfterGoodOne", {"-port=1", "-x", "ABC"}, "flag provided but not defined: -x"),
    error("PortLastWithoutValue", {"--port"}, "flag needs an argument: -port"),
    error("PortLastWithoutValueAfterGoodOne", {"--port=1", "-port"}, "flag needs an argument: -port"),
    error("ThreeMinuses", {"---port=1"}, "bad flag syntax: ---port=1"),
    error("MinusEquals", {"-=1"}, "bad flag syntax: -=1"),
    error("TwoMinusesEquals", {"--=x"}, "bad flag syntax: --=x"),
    error("BadSyntaxBeforeHelp", {"---h", "-h"}, "bad flag syntax: ---h"),
};

// Holds no state; it only ties the row type to the test below.
class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

// Runs one row through parseCommandLine and checks only the fields that its outcome gives a
// meaning to.
TEST_P(CommandLineTest, ParsesAsExpected)
{
    const CommandLineCase& c = GetParam();
    const CommandLine result = parseCommandLine(c.args);

    // Fatal, unlike the checks after it: once the outcome is wrong, differences in the other
    // fields would only add noise.
    ASSERT_STREQ(outcomeName(result.outcome), outcomeName(c.outcome));
    // Checked for every outcome, so ok and help rows also prove that no message was left behind.
    EXPECT_EQ(result.error, c.error);
    // For {"--port=5", "-h"} the outcome is help, and the port that was read before it is
    // deliberately left unchecked.
    if (c.outcome == ParseOutcome::ok) {
        EXPECT_EQ(result.port, c.port);
        EXPECT_EQ(result.positional, c.positional);
    }
}

// The row's name becomes the last part of the test name, so it must be unique in the table and
// hold only letters, digits and underscores, or gtest rejects it.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, testing::ValuesIn(commandLineCases),
                         [](const testing::TestParamInfo<CommandLineCase>& info) {
                             return std::string(info.param.name);
                         });

// Rows that expect an error leave out the value; the zero it then gets is never compared.
struct LiteralCase {
    std::string text;
    LiteralError error;
    std::int32_t value = 0;
};

// The prefix picks the base: 10 is ten, 010 is eight and 0x10 is sixteen. An underscore may stand
// between digits or straight after a prefix, and a leading 0 counts as one, so 0_7 is 7 while _1
// and 1__0 are syntax errors.
TEST(ParseIntLiteral, AcceptsAndRejectsLiterals)
{
    constexpr LiteralError none = LiteralError::none;
    constexpr LiteralError syntax = LiteralError::syntax;
    constexpr LiteralError range = LiteralError::range;
    // The size limit depends on the sign: -0x80000000 is the smallest 32-bit value, but 0x80000000
    // without the minus is out of range. 099999999999999999999 is a syntax error and not a range
    // error, since its leading zero makes it octal, where 9 is no digit.
    const LiteralCase cases[] = {
        {"0", none, 0},
        {"7", none, 7},
        {"3310", none, 3310},
        {"+5", none, 5},
        {"-5", none, -5},
        {"-0", none, 0},
        {"0x10", none, 16},
        {"0X1f", none, 31},
        {"0xAbC", none, 0xabc},
        {"-0x10", none, -16},
        {"0o17", none, 15},
        {"0O17", none, 15},
        {"0b101", none, 5},
        {"0B101", none, 5},
        {"010", none, 8},
        {"-010", none, -8},
        {"00", none, 0},
        {"1_000", none, 1000},
        {"1_0_0", none, 100},
        {"0x_1f", none, 31},
        {"0b_1", none, 1},
        {"0_7", none, 7},
        {"-1_000", none, -1000},
        {"2147483647", none, 2147483647},
        {"-2147483648", none, std::numeric_limits<std::int32_t>::min()},
        {"0x7FFFFFFF", none, 2147483647},
        {"-0x80000000", none, std::numeric_limits<std::int32_t>::min()},

        {"2147483648", range},
        {"-2147483649", range},
        {"0x80000000", range},
        {"0xFFFFFFFF", range},
        {"0x100000000", range},
        {"99999999999", range},
        {"-99999999999", range},
        {"99999999999999999999999999", range},
        {"0x1_0000_0000", range},

        // Not a literal however large its digits: the syntax decides first.
        {"99999999999x", syntax},
        {"099999999999999999999", syntax},
        {"_99999999999", syntax},
        {"99999999999_", syntax},
        {"9999__9999999", syntax},

        {"", syntax},
        {"+", syntax},
        {"-", syntax},
        {"--1", syntax},
        {"+-1", syntax},
        {"1a", syntax},
        {" 1", syntax},
        {"1 ", syntax},
        {"08", syntax},
        {"0o8", syntax},
        {"0b2", syntax},
        {"0xg", syntax},
        {"0x", syntax},
        {"0X", syntax},
        {"0o", syntax},
        {"0b", syntax},
        {"_1", syntax},
        {"1_", syntax},
        {"1__0", syntax},
        {"0x_", syntax},
        {"-_1", syntax},
        {"1.0", syntax},
        {"1e3", syntax},
    };
    for (const LiteralCase& c : cases) {
        // All rows share one test, so this adds the literal to any failure message of this pass;
        // it is dropped at the end of the pass.
        SCOPED_TRACE(quote(c.text));
        const IntLiteral literal = parseIntLiteral(c.text);
        // Not fatal, so one bad row does not hide the rows after it.
        EXPECT_STREQ(literalErrorName(literal.error), literalErrorName(c.error));
        // After an error the value is left unspecified by this test, so callers should look at the
        // error first.
        if (c.error == LiteralError::none) {
            EXPECT_EQ(literal.value, c.value);
        }
    }
}

// The expected text includes the surrounding double quotes, which quote() adds even to an empty
// string.
struct QuoteCase {
    const char* name;
    std::string text;
    std::string quoted;
};

// Without this, gtest would print the parameter as a dump of the object's bytes.
void PrintTo(const QuoteCase& c, std::ostream* out)
{
    *out << c.name;
}

// A separate suite per function keeps these rows apart from the parser table; it carries no state.
class Quote : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, EscapesAllButPrintableCharacters)
{
    EXPECT_EQ(quote(GetParam().text), GetParam().quoted);
}

// Escapes in raw strings; the unescaped text is spelled in UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Quote,
    testing::Values(QuoteCase{"Empty", "", R"("")"}, QuoteCase{"Digits", "3310", R"("3310")"},
                    QuoteCase{"DoubleQuote", "a\"b", R"("a\"b")"}, QuoteCase{"Backslash", "a\\b", R"("a\\b")"},
                    QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"Nul", std::string(1, '\0'), R"("\x00")"},
                    QuoteCase{"OtherC0", "x\x01\x1fy", R"("x\x01\x1fy")"}, QuoteCase{"Delete", "\x7f", R"("\x7f")"},
                    // U+0085 next line, a C1 control a terminal may take for an escape.
                    QuoteCase{"C1Control", "\xc2\x85", R"("\u0085")"},
                    QuoteCase{"C1ControlCsi", "\xc2\x9b"s + "31m", R"("\u009b31m")"},
                    QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
                    QuoteCase{"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
                    QuoteCase{"ZeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
                    QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
                    QuoteCase{"PrivateUse", "\xee\x80\x80", R"("\ue000")"},
                    QuoteCase{"Noncharacter", "\xef\xbf\xbf", R"("\uffff")"},
                    QuoteCase{"TagAboveBmp", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
                    QuoteCase{"UnassignedAboveBmp", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
                    QuoteCase{"LettersMarksNumbersStay", "caf\xc3\xa9 e\xcc\x81 \xd9\xa3 \xe6\x97\xa5",
                              "\"caf\xc3\xa9 e\xcc\x81 \xd9\xa3 \xe6\x97\xa5\""},
                    QuoteCase{"SymbolsAndPunctuationStay", "\xe2\x82\xac\xc2\xab\xf0\x9f\x98\x80\xef\xbf\xbd",
                              "\"\xe2\x82\xac\xc2\xab\xf0\x9f\x98\x80\xef\xbf\xbd\""},
                    QuoteCase{"InvalidByteThenDigit", "\xff"s + "5", R"("\xff5")"},
                    QuoteCase{"LoneContinuationByte", "a\x80z", R"("a\x80z")"},
                    QuoteCase{"TruncatedSequence", "\xe6\x97", R"("\xe6\x97")"},
                    QuoteCase{"TruncatedBeforeAscii", "\xe6\x97z", R"("\xe6\x97z")"},
                    QuoteCase{"OverlongSlash", "\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteCase{"OverlongThreeBytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
                    QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"AboveUnicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"FiveByteForm", "\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the 93 characters from space to tilde that need no escape; the double quote and the
// backslash are left out because they gain a backslash and have rows of their own above.
TEST(QuoteAscii, LeavesPrintableAsciiUnchanged)
{
    std::string printable;
    // Stops at 0x7e, so c ends at 0x7f, which still fits a signed char, and the loop terminates.
    for (char c = ' '; c <= '~'; ++c)
        if (c != '"' && c != '\\')
            printable += c;
    EXPECT_EQ(quote(printable), "\"" + printable + "\"");
}

// The program name goes into the header exactly as given, path included. The second part begins
// with spaces and holds a tab, so any change of white space fails here.
TEST(HelpBlock, HasExactBytes)
{
    EXPECT_EQ(helpHeader("./client"), "Usage of ./client:\n");
    EXPECT_EQ(helpHeader("/opt/bin/client"), "Usage of /opt/bin/client:\n");
    EXPECT_EQ(helpDefaults(), "  -port int\n    \tPort to listen on (default: 3310) (default 3310)\n");
}

// The length is a minimum, not an exact size. Padding ab with xyz to 6 goes from 2 to 5, still
// short, then to 8, and the last copy is not trimmed; to 5 it stops after one copy. Text that is
// already long enough comes back unchanged and is never cut.
TEST(PadRight, AddsWholeCopiesUntilLongEnough)
{
    const struct {
        std::string str;
        std::string pad;
        std::size_t length;
        std::string expected;
    } cases[] = {
        {"ABC", "0", 16, "ABC0000000000000"},
        {"", "0", 16, "0000000000000000"},
        {"ab", "xyz", 6, "abxyzxyz"},
        {"ab", "xyz", 5, "abxyz"},
        {"abcdef", "0", 6, "abcdef"},
        {"abcdefgh", "0", 6, "abcdefgh"},
        {"ab", "0", 0, "ab"},
        // An empty pad cannot make progress; it must not loop for ever.
        {"ab", "", 5, "ab"},
    };
    for (const auto& c : cases) {
        // Shows all three inputs, since rows differ in the pad or the length alone.
        SCOPED_TRACE(quote(c.str) + " " + quote(c.pad) + " " + std::to_string(c.length));
        EXPECT_EQ(padRight(c.str, c.pad, c.length), c.expected);
    }
}

// Unlike padRight alone, this must give an exact length: longer input is cut and shorter input is
// filled with zeros. The cut ignores character boundaries, so the result may end in half a
// character: in the last row 1 + 8 * 2 = 17 bytes lose the final a9 and leave a lone c3.
TEST(NormaliseCabangID, CutsOrPadsToSixteenBytes)
{
    // The two-byte row splits its literal before the zeros, because a hex escape would otherwise
    // take them in as further digits.
    const struct {
        std::string argument;
        std::string expected;
    } cases[] = {
        {"ABC", "ABC0000000000000"},
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"0123456789ABCDEFG", "0123456789ABCDEF"},
        {"0123456789ABCDEFGHIJ", "0123456789ABCDEF"},
        // Trailing zeros are not trimmed before padding.
        {"7000", "7000000000000000"},
        {"", "0000000000000000"},
        {"-", "-000000000000000"},
        // Lengths count bytes: a two-byte character leaves fourteen for zeros.
        {"\xc3\xa9", "\xc3\xa9"
                     "00000000000000"},
        // Five three-byte characters take 15 bytes; the sixth is cut after its first byte.
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8"},
        {"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"},
    };
    for (const auto& c : cases) {
        // Quoting keeps a failure readable when the argument holds bytes outside ASCII.
        SCOPED_TRACE(quote(c.argument));
        const std::string id = normaliseCabangID(c.argument);
        // Ties the constant to the sixteen bytes written out in the rows, so changing one without
        // the other fails.
        EXPECT_EQ(id.size(), cabangIDLength);
        EXPECT_EQ(id, c.expected);
    }
}

}  // namespace
