# Run by CPack on the staged installation, before it is packed: signs every
# program and library that the package will hold.
file(GLOB_RECURSE staged_files LIST_DIRECTORIES false
    ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll)
if(NOT staged_files)
    message(FATAL_ERROR "Nothing to sign in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
execute_process(COMMAND ${CPACK_CORVANTIS_SIGN_COMMAND} ${staged_files}
    COMMAND_ERROR_IS_FATAL ANY)
