#include "open_file_limit.hpp"

#include <algorithm>
#include <poll.h>
#include <sys/resource.h>
#include <vector>

std::uint64_t raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

std::uint64_t openFileLimit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

std::uint64_t countOpenDescriptors(std::uint64_t limit)
{
    // Descriptors may have gaps (a launcher hands over 0, 1, 2 and, say, 7),
    // so every number under the limit is asked about; poll marks those that
    // are not open, a thousand at a time.
    std::uint64_t open = 0;
    std::vector<pollfd> batch;
    for (std::uint64_t first = 0; first < limit; first += batch.size()) {
        batch.assign(static_cast<std::size_t>(std::min<std::uint64_t>(limit - first, 1024)), pollfd{});
        for (std::size_t i = 0; i < batch.size(); ++i)
            batch[i].fd = static_cast<int>(first + i);
        if (::poll(batch.data(), batch.size(), 0) < 0)
            return open;
        for (const pollfd& entry : batch)
            open += (entry.revents & POLLNVAL) ? 0 : 1;
    }
    return open;
}
