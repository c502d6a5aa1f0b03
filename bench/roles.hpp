// The load tool's roles, each reading its options from the command line.
#pragma once

#include "support.hpp"

namespace bench {

// servers.cpp
int runServer(Options& options);
int runRelay(Options& options);

// drivers.cpp
int runUpload(Options& options);
int runDownload(Options& options);
int runPingPong(Options& options);
int runShort(Options& options);
int runMany(Options& options);
int runBulk(Options& options);

// crowd.cpp
int runConcurrent(Options& options);

}  // namespace bench
