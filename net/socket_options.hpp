#pragma once

// Every connection, accepted or dialled: no-delay, then keep-alive with the
// first probe after 15 s idle, probes every 15 s, 9 probes. Failures are
// deliberately silent; a keep-alive failure skips the settings after it.
void applyConnectionSettings(int fd);
