#pragma once

#include <memory>

class DescriptorBudget;

// An accepted connection's place in the accept loop's count of descriptors:
// it stands for the connection and the one dialled for it. Whoever owns the
// connection holds the slot, and gives it back once both are closed, so the
// loop accepts again, on whichever thread the tunnel ended. Empty where the
// loop keeps no count.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<DescriptorBudget> budget) : budget_(std::move(budget)) {}
    ConnectionSlot(ConnectionSlot&&) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept
    {
        release();
        budget_ = std::move(other.budget_);
        return *this;
    }
    ~ConnectionSlot() { release(); }

    void release();

private:
    std::shared_ptr<DescriptorBudget> budget_;
};
