#include "net_error.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>

std::string systemCause(std::string_view step, int errnoValue)
{
    return std::string(step) + ": " + std::strerror(errnoValue);
}

std::string lookupCause(int rc, int savedErrno)
{
    // Out of descriptors, the resolver cannot open its files or sockets and
    // may answer that the name does not exist; the real cause is reported.
    const bool outOfDescriptors = savedErrno == EMFILE || savedErrno == ENFILE;
    if ((rc == EAI_NONAME || rc == EAI_NODATA) && !outOfDescriptors)
        return "no such host";
    if (rc == EAI_SYSTEM || outOfDescriptors)
        return systemCause("getaddrinfo", savedErrno);
    return std::string("getaddrinfo: ") + ::gai_strerror(rc);
}
