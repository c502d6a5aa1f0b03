// Linked into the builds that carry their own GCC runtime, whose parts refer
// to functions that glibc has only since 2.35 or 2.36. These definitions are
// taken instead, on older functions, so the binaries start on any glibc from
// 2.34 on.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <link.h>
#include <sys/random.h>

// libstdc++'s random_device refers to it (glibc 2.36).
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

namespace {

struct ObjectSearch {
    const char* address;
    dl_find_object* result;
};

// Fills the result from the loaded object whose segments hold the address,
// and stops the walk there.
int findObject(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<ObjectSearch*>(data);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives the base as a number
    char* const base = reinterpret_cast<char*>(info->dlpi_addr);
    const std::less<const char*> below;
    char* start = nullptr;
    char* end = nullptr;
    bool holds = false;
    void* ehFrame = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        char* const segmentStart = base + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            char* const segmentEnd = segmentStart + segment.p_memsz;
            if (!start || below(segmentStart, start))
                start = segmentStart;
            if (!end || below(end, segmentEnd))
                end = segmentEnd;
            holds = holds || (!below(search->address, segmentStart) && below(search->address, segmentEnd));
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            ehFrame = segmentStart;
        }
    }
    if (!holds)
        return 0;
    *search->result = dl_find_object{};
    search->result->dlfo_map_start = start;
    search->result->dlfo_map_end = end;
    // No link map: libgcc's unwinder, the caller, reads only the frame data.
    search->result->dlfo_eh_frame = ehFrame;
    return 1;
}

}  // namespace

// libgcc's unwinder finds the frame data of an address with it (glibc 2.35);
// the walk over the loaded objects is what it does without it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): glibc's name
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept
{
    ObjectSearch search{static_cast<const char*>(address), result};
    return ::dl_iterate_phdr(findObject, &search) != 0 ? 0 : -1;
}
