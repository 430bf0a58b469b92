# Run by CPack once it has written the packages: CMake's archive writer
# stores each file's change time, which cannot be set, so the ZIPs are
# rewritten with their entries in order and one time for every file (see
# SourceTime.cmake; a ZIP cannot hold times before 1980, so 0 becomes the
# earliest time it can).
include(${CMAKE_CURRENT_LIST_DIR}/SourceTime.cmake)
corvantis_source_time(${CPACK_CORVANTIS_SOURCE_DIR} file_time)
execute_process(
    COMMAND ${CPACK_CORVANTIS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/normalize_zip.py
            ${file_time} ${CPACK_PACKAGE_FILES}
    COMMAND_ERROR_IS_FATAL ANY)
