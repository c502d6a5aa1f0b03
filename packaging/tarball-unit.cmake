# Run by cpack once the files are staged. The tarball is installed by hand,
# most likely into /usr/local: its unit starts the client from there, not
# from the staging folder that the install step saw as its prefix.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
set(unitFile ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/lib/systemd/system/client@.service)
file(READ ${unitFile} unit)
string(REGEX REPLACE "\nExecStart=[^ ]*/bin/client " "\nExecStart=/usr/local/bin/client " unit "${unit}")
file(WRITE ${unitFile} "${unit}")
