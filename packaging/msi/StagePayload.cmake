# Copies the files that the installer packs into a folder of their own, each
# with the packages' one file time (see SourceTime.cmake), which the
# installer's cabinet stores:
#   cmake -DSOURCE_DIR=DIR -DPAYLOAD_DIR=DIR "-DFILES=A;B" -P StagePayload.cmake
# What changes a staged file (signing it) runs after this and before wixl.
include(${CMAKE_CURRENT_LIST_DIR}/../SourceTime.cmake)
corvantis_source_time(${SOURCE_DIR} file_time)
if(file_time LESS 315532800)
    set(file_time 315532800)  # a cabinet cannot hold times before 1980
endif()

file(REMOVE_RECURSE ${PAYLOAD_DIR})
file(MAKE_DIRECTORY ${PAYLOAD_DIR})
foreach(file IN LISTS FILES)
    get_filename_component(name ${file} NAME)
    file(COPY_FILE ${file} ${PAYLOAD_DIR}/${name})
    execute_process(COMMAND touch -d @${file_time} ${PAYLOAD_DIR}/${name}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
