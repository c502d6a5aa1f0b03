#pragma once

#include <string>
#include <string_view>

// Double-quoted, with backslash escapes for quotes, backslashes and control
// characters.
std::string quote(std::string_view text);
