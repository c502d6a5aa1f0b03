# Run by CPack before it stages the files (CPACK_INSTALL_SCRIPTS) and again
# between staging and archiving (CPACK_PRE_BUILD_SCRIPTS). Without a
# SOURCE_DATE_EPOCH from the caller, the last commit's time is set in CPack's
# environment: strip stamps Windows executables with it, and the DEB generator
# stamps its archives. Archive members then get the same time instead of the
# checkout's or the build's, so one commit packages to the same bytes wherever
# and whenever it is built.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C "${CPACK_CLIENT_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR epoch STREQUAL "")
    message(WARNING "no SOURCE_DATE_EPOCH and no git history: the package keeps the files' own times")
    return()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
if(EXISTS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
