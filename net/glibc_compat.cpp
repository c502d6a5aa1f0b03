// Linked into the builds that carry their own GCC runtime, whose parts refer
// to functions that glibc has only since 2.35 or 2.36. These definitions are
// taken instead, on older functions, so the binaries start on any glibc from
// 2.34 on.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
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
    std::uintptr_t address;
    dl_find_object* result;
};

// Fills the result from the loaded object whose segments hold the address,
// and stops the walk there.
int findObject(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<ObjectSearch*>(data);
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    bool holds = false;
    void* ehFrame = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t segmentStart = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            const std::uintptr_t segmentEnd = segmentStart + segment.p_memsz;
            start = std::min(start, segmentStart);
            end = std::max(end, segmentEnd);
            holds = holds || (search->address >= segmentStart && search->address < segmentEnd);
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<void*>(segmentStart);
        }
    }
    if (!holds)
        return 0;
    *search->result = dl_find_object{};
    search->result->dlfo_map_start = reinterpret_cast<void*>(start);
    search->result->dlfo_map_end = reinterpret_cast<void*>(end);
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
    ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result};
    return ::dl_iterate_phdr(findObject, &search) != 0 ? 0 : -1;
}
