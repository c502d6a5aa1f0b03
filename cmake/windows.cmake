# The Windows build, cross-compiled: client.exe, its portable tests run under
# Wine, and a zip (`cpack --preset windows`).

include(CTest)
if(BUILD_TESTING)
  # Debian ships GoogleTest for other systems as sources: built here with the
  # cross compiler.
  set(GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources, for the Windows test programs")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_subdirectory(tests)
endif()

install(TARGETS client RUNTIME DESTINATION .)
install(FILES README.md packaging/windows/README-windows.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME client-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The installer, beside the zip: cmake --build --preset windows --target msi
set(msiFile ${CMAKE_BINARY_DIR}/client-${PROJECT_VERSION}-windows-x64.msi)
add_custom_command(OUTPUT ${msiFile}
  COMMAND ${CMAKE_COMMAND} -E env STRIP=${CMAKE_STRIP}
          ${CMAKE_SOURCE_DIR}/packaging/windows/make-msi $<TARGET_FILE:client> ${PROJECT_VERSION} ${msiFile}
  DEPENDS client README.md packaging/windows/client.wxs packaging/windows/make-msi packaging/windows/README-windows.txt
  VERBATIM)
add_custom_target(msi DEPENDS ${msiFile})
