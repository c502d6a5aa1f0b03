#include "usable_cores.hpp"

#include <sched.h>
#include <thread>

std::size_t usableCores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        return static_cast<std::size_t>(CPU_COUNT(&cpus));
    return std::thread::hardware_concurrency();
}
