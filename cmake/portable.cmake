# For Linux systems whose GCC runtime is older than ours: libstdc++ and libgcc
# linked in, glibc kept shared, so name lookups stay the system's (its hosts
# file and nsswitch.conf). The tarballs and RPMs come from such a build.
option(CLIENT_PORTABLE "Link libstdc++ and libgcc statically, for tarballs and RPMs" OFF)
if(NOT CLIENT_PORTABLE)
  return()
endif()
foreach(program client relay-server)
  target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  target_sources(${program} PRIVATE compat/glibc_compat.cpp)
endforeach()
