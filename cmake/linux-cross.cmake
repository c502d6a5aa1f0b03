# What the Linux cross toolchain files share; CLIENT_CROSS_TRIPLET names
# Debian's cross compiler and its sysroot.
set(CMAKE_C_COMPILER ${CLIENT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CLIENT_CROSS_TRIPLET}-g++)

# Headers and libraries come from the cross sysroot; Asio is header-only and
# found on the host's include path, which the search below still allows.
set(CMAKE_FIND_ROOT_PATH /usr/${CLIENT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs of this build run under qemu-user (CLIENT_QEMU), with the sysroot's
# loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CLIENT_QEMU} -L /usr/${CLIENT_CROSS_TRIPLET})
