#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>

// The most a connection lingers after its tunnel ended in order: its peer
// has that long to take what the client wrote to it and to end its side too.
// Long enough for a queue of a few MiB over loopback or a fast link; short
// enough that a peer that never reads holds the descriptors only briefly.
inline constexpr std::chrono::seconds lingerTime{2};

// Whether a plain close could lose what was written to conn: closing a
// connection that holds bytes it received but nobody read sends a reset in
// place of the end and throws away what it still had to send; and bytes the
// peer sends after the close bring a reset too, which throws away what the
// peer has not acknowledged yet.
bool closeCouldLoseBytes(asio::ip::tcp::socket& conn);

// A close in two steps: ends the client's side after what was written to
// conn, then reads and throws away what still comes until the peer ends its
// side too, fails, or lingerTime has passed; then closes conn and calls
// closed, on conn's executor. Never waits on the caller's thread.
void lingerThenClose(asio::ip::tcp::socket conn, std::function<void()> closed);
