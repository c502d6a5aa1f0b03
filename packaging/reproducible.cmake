# Run by CPack between staging the files and archiving them. Archive members
# get the time of the last commit instead of the checkout's or the build's,
# and the generators that read SOURCE_DATE_EPOCH (DEB) get the same time, so
# that one commit packages to the same bytes wherever and whenever it is built.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C "${CPACK_CLIENT_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR epoch STREQUAL "")
    message(WARNING "no SOURCE_DATE_EPOCH and no git history: the package keeps the files' own times")
    return()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                COMMAND_ERROR_IS_FATAL ANY)
