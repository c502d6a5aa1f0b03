#pragma once

#include "connection_slot.hpp"

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

inline constexpr std::size_t copyBufferSize = 32768;

// Copies both ways until the first direction ends, then closes conn2 (the
// server) and conn1 (the local application), gives back their slot and calls
// onEnd. Takes both connections and returns at once; the copies run on the
// sockets' executor.
void relay(asio::ip::tcp::socket conn1, asio::ip::tcp::socket conn2, ConnectionSlot slot = {},
           std::function<void()> onEnd = {});

// While one exists, a tunnel that starts moving bulk is handed over to one of
// these event loops, one per core beyond the first, each on a thread of its
// own: the loop that accepts and dials stays free for interactive tunnels,
// which would otherwise wait behind every bulk move. Create it before any
// tunnel starts and let it go after the last; where the relay cannot hand a
// tunnel over, it runs no loop.
class BulkLoops {
public:
    BulkLoops();
    explicit BulkLoops(unsigned count);
    ~BulkLoops();
    BulkLoops(const BulkLoops&) = delete;
    BulkLoops& operator=(const BulkLoops&) = delete;

    // Tunnels handed over so far.
    std::size_t handedOver() const;

private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
};

// Stands between each wait of the relays and its handler: given the kind of
// wait and its outcome, returns the outcome the relay sees. Tests set it on
// the thread that runs the relays, to fail a wait as the event machinery
// might; kept here rather than in each relay, where it would cost every
// tunnel its size.
using WaitOutcome = std::function<std::error_code(asio::ip::tcp::socket::wait_type, std::error_code)>;
extern thread_local WaitOutcome relayWaitOutcome;
