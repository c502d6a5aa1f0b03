/*
 * Brings an identifier to exactly 16 bytes.
 */
#include "cabang_id.hpp"

std::string padRight(std::string str, std::string_view pad, std::size_t length)
{
    // An empty pad would never lengthen str, and the loop would not end.
    if (pad.empty())
        return str;
    while (str.size() < length)
        str += pad;
    return str;
}

std::string normaliseCabangID(std::string argument)
{
    if (argument.size() > cabangIDLength)
        argument.resize(cabangIDLength);
    return padRight(std::move(argument), "0", cabangIDLength);
}
