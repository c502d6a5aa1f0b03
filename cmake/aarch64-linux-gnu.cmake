# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CLIENT_QEMU qemu-aarch64)
set(CLIENT_CROSS_TRIPLET aarch64-linux-gnu)
# What Debian and RPM call this machine.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
# The Debian package's dependencies, as dpkg-shlibdeps finds them on the
# target (the symbols files of libgcc-s1 and of glibc, whose newest version
# used is GLIBC_2.34, and libstdc++'s GLIBCXX_3.4.30 of GCC 12).
set(CLIENT_DEB_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
