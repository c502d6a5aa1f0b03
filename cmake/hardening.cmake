# Hardening and reproducibility of every build that users get: the flags
# Debian gives its own packages, and no build path or time in the binaries.
# The sanitizer and fuzz presets turn CLIENT_HARDENING off: their runtimes
# bring checks of their own, and fortified functions would hide accesses
# from them.
option(CLIENT_HARDENING "Build with stack protector, fortified functions and immediate binding" ON)

# Debug information and __FILE__ name the source folder "." and the build
# folder "build", so two checkouts in different places build the same bytes.
# No trailing slash: the compiler's own folder is named without one. The build
# folder comes last because it may lie inside the source folder and the last
# matching map wins.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")

if(NOT CLIENT_HARDENING)
  return()
endif()

add_compile_options(-fstack-protector-strong -D_GLIBCXX_ASSERTIONS)
# Fortified functions need the optimiser (glibc warns without it); level 3
# needs glibc 2.34 and GCC 12, level 2 elsewhere.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=3 -Werror")
check_cxx_source_compiles("#include <cstring>
int main() { return 0; }" CLIENT_HAS_FORTIFY_3)
unset(CMAKE_REQUIRED_FLAGS)
if(CLIENT_HAS_FORTIFY_3)
  set(fortifyLevel 3)
else()
  set(fortifyLevel 2)
endif()
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${fortifyLevel}>)

if(WIN32)
  # The PE flags MinGW's linker sets by default, spelled out so that no
  # toolchain change drops them; no time stamp in the PE header.
  add_link_options(LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va LINKER:--no-insert-timestamp)
  # The stack protector's runtime is a separate library on Windows.
  link_libraries(ssp)
else()
  # Position-independent executables. The static libraries go into them
  # only, so they too are compiled for an executable: -fPIC would let every
  # call between their functions be interposed, and so not be inlined.
  add_compile_options(-fPIE)
  add_link_options(-pie)
  add_compile_options(-fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
