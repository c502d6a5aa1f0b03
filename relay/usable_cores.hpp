#pragma once

#include <cstddef>

// The cores this process may run on now.
std::size_t usableCores();
