#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Where a tunnel should run. Tunnels start on the home loop; the first large
// read sends one to a bulk loop, and a run of small reads in a row brings it
// home. Each run asked for is twice the last, so a tunnel whose traffic keeps
// changing soon stays where it is rather than bounce between loops.
class Placement {
public:
    static constexpr std::uint16_t firstRunHome = 16;
    static constexpr std::uint16_t longestRunHome = 4096;

    void noteRead(std::size_t chunk, std::size_t bulkChunk)
    {
        if (chunk >= bulkChunk)
            smallReads_ = 0;
        else if (smallReads_ < runHome_)
            ++smallReads_;
    }

    bool timeToGoHome() const { return smallReads_ >= runHome_; }

    void wentHome()
    {
        smallReads_ = 0;
        runHome_ = static_cast<std::uint16_t>(std::min<unsigned>(runHome_ * 2u, longestRunHome));
    }

private:
    std::uint16_t smallReads_ = 0;
    std::uint16_t runHome_ = firstRunHome;
};
