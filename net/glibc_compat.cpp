// Linked into the builds that carry their own GCC runtime. Its libstdc++
// refers to arc4random, which glibc has only since 2.36; this definition,
// on getrandom (glibc 2.25), is taken instead, so the binaries start on any
// glibc from 2.34 on.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/random.h>

extern "C" std::uint32_t arc4random() noexcept
{
    std::uint32_t value = 0;
    // Four bytes come whole once the kernel's pool is ready; glibc's
    // arc4random cannot fail either.
    while (::getrandom(&value, sizeof value, 0) != sizeof value) {
        if (errno != EINTR)
            std::abort();
    }
    return value;
}
