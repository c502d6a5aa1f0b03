#pragma once

#include <cstdint>

// Raises the soft limit of open files to the hard one, at process start-up:
// every connection costs a descriptor. Returns the soft limit in force
// afterwards, 0 when it cannot be read.
std::uint64_t raiseOpenFileLimit();

// The soft limit of open files now; it may change while the process runs.
std::uint64_t openFileLimit();

// The descriptors open now below the given limit.
std::uint64_t countOpenDescriptors(std::uint64_t limit);
