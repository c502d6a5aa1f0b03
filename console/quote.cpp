#include "quote.hpp"

#include "printable_ranges.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

bool isPrintable(std::uint32_t code)
{
    const auto* range = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), code,
                                         [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
    return range != std::begin(printableRanges) && code <= std::prev(range)->last;
}

// The lead bytes of well-formed UTF-8 with the range their second byte must
// fall in: narrower after E0, ED, F0 and F4, which would otherwise begin
// overlong forms, surrogates or values past U+10FFFF.
struct Lead {
    unsigned char first, last;
    std::size_t length;
    unsigned char low, high;
};

constexpr Lead leads[] = {
    {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf}, {0xed, 0xed, 3, 0x80, 0x9f},
    {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf}, {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
};

// The code point at the start of text and its length in bytes, or a length
// of 0 when the bytes there are not well-formed UTF-8.
std::size_t decodeUtf8(std::string_view text, std::uint32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(0) < 0x80) {
        code = byte(0);
        return 1;
    }
    for (const Lead& lead : leads) {
        if (byte(0) < lead.first || byte(0) > lead.last)
            continue;
        if (text.size() < lead.length || byte(1) < lead.low || byte(1) > lead.high)
            return 0;
        code = byte(0) & (0x7fu >> lead.length);
        for (std::size_t i = 1; i < lead.length; ++i) {
            if ((byte(i) & 0xc0u) != 0x80)
                return 0;
            code = (code << 6) | (byte(i) & 0x3fu);
        }
        return lead.length;
    }
    return 0;
}

void appendEscape(std::string& out, const char* format, std::uint32_t value)
{
    char escaped[11];
    std::snprintf(escaped, sizeof escaped, format, static_cast<unsigned>(value));
    out += escaped;
}

}  // namespace

std::string quote(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        std::uint32_t code = 0;
        const std::size_t length = decodeUtf8(text, code);
        if (length == 0) {
            appendEscape(out, "\\x%02x", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        switch (code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (isPrintable(code))
                out.append(text.substr(0, length));
            else if (code < 0x80)
                appendEscape(out, "\\x%02x", code);
            else if (code <= 0xffff)
                appendEscape(out, "\\u%04x", code);
            else
                appendEscape(out, "\\U%08x", code);
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}
