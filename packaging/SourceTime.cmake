# The one time that the packages give every file they hold:
# SOURCE_DATE_EPOCH when it is set, else the time of the sources' last commit,
# else 0. Read when packing rather than when configuring, so that a new commit
# counts without configuring again.
function(corvantis_source_time source_dir out_var)
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
        set(seconds $ENV{SOURCE_DATE_EPOCH})
    else()
        execute_process(COMMAND git log -1 --format=%ct
            WORKING_DIRECTORY ${source_dir}
            OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_QUIET)
        if(NOT seconds MATCHES "^[0-9]+$")
            set(seconds 0)  # not from git
        endif()
    endif()
    set(${out_var} ${seconds} PARENT_SCOPE)
endfunction()
