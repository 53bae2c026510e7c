# Run by cpack on its staging tree before it builds the package: Debian
# installs manual pages compressed with gzip -9n (no name, no time stamp,
# so the package is the same from one build to the next).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man*/*.[1-9]")
if(NOT pages)
    message(FATAL_ERROR "no manual page under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9n -f "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
