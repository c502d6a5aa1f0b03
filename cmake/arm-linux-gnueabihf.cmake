# Cross-compiles for 32-bit ARM Linux (ARMv7, hard float) with Debian's
# g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CLIENT_QEMU qemu-arm)
set(CLIENT_CROSS_TRIPLET arm-linux-gnueabihf)
# What Debian and RPM call this machine.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
set(CPACK_RPM_PACKAGE_ARCHITECTURE armv7hl)
# The Debian package's dependencies, as dpkg-shlibdeps finds them on the
# target (the symbols files of libgcc-s1 and of glibc, whose newest version
# used is GLIBC_2.34, and libstdc++'s GLIBCXX_3.4.30 of GCC 12).
set(CLIENT_DEB_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 12)")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# g++ notes every std::vector insert whose argument passing changed in GCC 7.1;
# everything here is built by one GCC 12, so the notes tell nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
