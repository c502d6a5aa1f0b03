# The Linux packages besides the native Debian one: the cross-built Debian
# packages, and the tarball and the RPM, made from a build with the GCC
# runtime linked in (CLIENT_PORTABLE): `cpack` in such a build folder makes
# both. They hold the files of the Debian package, which comes from a build
# without it.
if(CMAKE_CROSSCOMPILING AND NOT CLIENT_PORTABLE)
  # dpkg-shlibdeps needs the target's libraries as dpkg knows them, which the
  # cross toolchain does not give: the toolchain file names what it would find.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ${CLIENT_DEB_DEPENDS})
endif()
if(NOT CLIENT_PORTABLE)
  return()
endif()

set(CPACK_GENERATOR TGZ RPM)
# The per-generator settings, read by cpack.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/linux-packages-cpack.cmake)
list(PREPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/tarball-unit.cmake)

# Debian's name of the machine names the tarball, as it does the .deb; cross
# toolchain files set it.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(CPACK_CLIENT_ARCHITECTURE ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_CLIENT_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_LICENSE "Unspecified")
set(CPACK_RPM_PACKAGE_VENDOR "Client maintainers")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_LIST_DIR}/rpm/postun)
# systemd and the man pages' package own these folders.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/lib/systemd /usr/lib/systemd/system /usr/share/man
                                                  /usr/share/man/man1)
# The files are stripped already, by the strip of the target machine; rpmbuild
# would run the host's. No /usr/lib/.build-id links: the package installs the
# files of the Debian package. The build time is the commit's when
# SOURCE_DATE_EPOCH is set, and the build host's name stays out of the package.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define __strip ${CMAKE_STRIP}
%define _build_id_links none
%define _buildhost localhost
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
