#pragma once

#include "descriptor_budget.hpp"

#include <cstdint>

// An accepted connection's place in the accept loop's budget: it stands for
// the connection and the one dialled for it. Whoever owns the connection holds
// the slot, and gives it back once both are closed, so the loop accepts again,
// on whichever thread the tunnel ended. Empty where the loop keeps no count.
using ConnectionSlot = DescriptorLease;
inline constexpr std::uint64_t descriptorsPerConnection = 2;
