#pragma once

#include <string>
#include <string_view>

// Double-quoted, safe to show on a terminal: letters, marks, numbers,
// punctuation, symbols and the ASCII space stay as they are; quotes and
// backslashes are escaped with a backslash, other characters as \n, \xNN,
// \uNNNN or \UNNNNNNNN, and each byte that is not valid UTF-8 as \xNN.
std::string quote(std::string_view text);
