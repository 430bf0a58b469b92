# Run by CPack once it has written the packages: CMake's archive writer
# stores each file's change time, which cannot be set, so the ZIPs are
# rewritten with one fixed time and their entries in order.
execute_process(
    COMMAND ${CPACK_CORVANTIS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/normalize_zip.py
            ${CPACK_CORVANTIS_FILE_TIME} ${CPACK_PACKAGE_FILES}
    COMMAND_ERROR_IS_FATAL ANY)
