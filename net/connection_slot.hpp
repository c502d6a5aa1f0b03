#pragma once

#include "descriptor_budget.hpp"

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <utility>

// An accepted connection's place: in the accept loop's budget, where it stands
// for the connection and the one dialled for it, and on the loop that serves
// it, whose tunnels it counts among. Whoever owns the connection holds the
// slot, and gives it back once both are closed, so the loop accepts again, on
// whichever thread the tunnel ended. Empty where nothing is counted.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a lease is a slot in the budget alone
    ConnectionSlot(DescriptorLease descriptors) : descriptors_(std::move(descriptors)) {}

    // Counted with the slot on the loop that serves the connection.
    void holdPlace(std::shared_ptr<void> place) { place_ = std::move(place); }

    void release()
    {
        descriptors_.release();
        place_.reset();
    }
    std::uint64_t count() const { return descriptors_.count(); }
    // The budget it was taken from, for the descriptors that go with it.
    const std::shared_ptr<DescriptorBudget>& budget() const { return descriptors_.budget(); }

private:
    DescriptorLease descriptors_;
    std::shared_ptr<void> place_;
};

inline constexpr std::uint64_t descriptorsPerConnection = 2;

// Where an accepted connection is to be served: the loop whose executor its
// socket uses, and what counts it there, held with its slot.
struct ServingPlace {
    asio::any_io_executor loop;
    std::shared_ptr<void> place;
};
