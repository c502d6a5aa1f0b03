#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Joins the items with single spaces, ends the line with "\n" and hands it to
// standard output in one write, so lines of concurrent tunnels never mix.
// Write failures are ignored: a closed or broken standard output must not
// stop the tunnels.
void printLine(std::initializer_list<std::string_view> items);

// Writes the bytes to the descriptor in as few writes as the kernel allows,
// ignoring failures.
void writeAll(int fd, std::string_view bytes);

std::string joinLine(std::initializer_list<std::string_view> items);
