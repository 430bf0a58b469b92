# Run by CPack once it has written the packages: CMake's archive writer
# stores each file's change time, which cannot be set, so the ZIPs are
# rewritten with their entries in order and one time for every file: that of
# the sources' last commit, or SOURCE_DATE_EPOCH when it is set, read now
# rather than when the build was configured.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(file_time $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git log -1 --format=%ct
        WORKING_DIRECTORY ${CPACK_CORVANTIS_SOURCE_DIR}
        OUTPUT_VARIABLE file_time OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    if(NOT file_time MATCHES "^[0-9]+$")
        set(file_time 0)  # not from git: the earliest time a ZIP can hold
    endif()
endif()
execute_process(
    COMMAND ${CPACK_CORVANTIS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/normalize_zip.py
            ${file_time} ${CPACK_PACKAGE_FILES}
    COMMAND_ERROR_IS_FATAL ANY)
