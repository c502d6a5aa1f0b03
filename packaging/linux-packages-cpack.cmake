# Read by cpack once per generator of a build with the GCC runtime linked in.
if(CPACK_GENERATOR STREQUAL "TGZ")
  # Unpacked into /usr/local (tar --strip-components=1 -C /usr/local), the
  # tree is what the packages install under /usr.
  set(CPACK_PACKAGE_FILE_NAME client-${CPACK_PACKAGE_VERSION}-linux-${CPACK_CLIENT_ARCHITECTURE})
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
