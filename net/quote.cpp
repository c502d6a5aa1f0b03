/*
 * Turns arbitrary bytes into a double-quoted, escaped string. Code points are decoded one at a
 * time from the front of the text; printable ones keep their original bytes and the rest become
 * escapes. A byte that starts no valid sequence is escaped alone and decoding resumes at the next
 * one, so bad input is neither dropped nor rejected.
 */
#include "quote.hpp"

#include "printable_ranges.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

bool isPrintable(std::uint32_t code)
{
    // Finds the first range starting after code, which leaves the one before it as the only
    // candidate. This needs the table sorted and free of overlaps.
    const auto* range = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), code,
                                         [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
    return range != std::begin(printableRanges) && code <= std::prev(range)->last;
}

// The code point at the start of text and its length in bytes, or a length
// of 0 when the bytes there are not valid UTF-8: overlong forms, surrogates
// and values past U+10FFFF are invalid too.
std::size_t decodeUtf8(std::string_view text, std::uint32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the valid range of the second byte
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        // Leads 0xc0 and 0xc1 could only begin overlong forms of ASCII, so they end in the invalid
        // branch.
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end of text is not read past its end.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0u) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
        code = (code << 6) | (byte(i) & 0x3fu);
    }
    return length;
}

void appendEscape(std::string& out, const char* format, std::uint32_t value)
{
    // Fits the longest escape: \U, eight digits and the terminating null.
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
            // Without the cast, a byte such as 0xff would print as ffffffff where char is signed.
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
