#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The branch identifier, as the client sends it and the relay server matches
// it.

// str followed by whole copies of pad until it is at least length bytes long.
std::string padRight(std::string str, std::string_view pad, std::size_t length);

inline constexpr std::size_t cabangIDLength = 16;

// Cut to 16 bytes, or padded with "0" to 16 bytes; bytes, not characters.
std::string normaliseCabangID(std::string argument);
