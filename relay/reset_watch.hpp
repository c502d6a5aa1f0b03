#pragma once

// A direction blocked writing to one peer reads nothing from the other, so a
// reset of that other peer would go unnoticed without a wait for errors on
// it. Such a wait also wakes for urgent data, which is no part of the stream
// a plain read gives.
enum class ErrorWake {
    reset,   // the socket failed or hung up: the tunnel ends
    urgent,  // urgent data, now taken out of band so it wakes the wait no more
};

ErrorWake whatWoke(int fd);
