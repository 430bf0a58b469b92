# What every test gets, however ctest is run:
#   set_common_test_properties()
# at the end of a folder's CMakeLists.txt gives every test added there
# TEST_PYTHON_PATH before its PYTHONPATH, so that the Python tests find their
# shared code (tests/support), the end-to-end cases and the installer
# tables' reader; and its cost from TEST_SECONDS below. The emulated
# machine's jobs get the same path as the machine sees the sources
# (Win32Machine.cmake).
# Every test also gets CORVANTIS_BLOCK_RECORD, the folder where the tests
# that run the pages' blocks record which ones they ran (doc_blocks.used),
# which docs.pages reads; and CORVANTIS_RETRY_LOG, the file to which every
# retry of a test is added (tests/support/checks.py), which scripts/test.sh
# counts.
set(BLOCK_RECORD_DIR ${PROJECT_BINARY_DIR}/docs/block-record)
set(RETRY_LOG ${PROJECT_BINARY_DIR}/retries.log)
set(TEST_PYTHON_PATH
    ${PROJECT_SOURCE_DIR}/tests/support
    ${PROJECT_SOURCE_DIR}/tests/end_to_end
    ${PROJECT_SOURCE_DIR}/packaging/msi)

# The longest tests' seconds beside the others, in the quick loop on a 2-core
# machine. A new build folder has no times of its own for CTest yet: it then
# starts the longest of the tests it may start first, and no long test is
# left to run alone at the end (measured: 113 to 121 s without, 99 to 104 s
# with them).
set(TEST_SECONDS
    end_to_end.event_source_scripts 36  docs.demo 34  docs.sample_library 24
    msi.example_tables 24  reproducible_build.copy 22  signing.signed_build 21
    package.msi_commands_under_wine 19  end_to_end.signed_program 15
    msi.install_under_wine 14  msi.signed_install_under_wine 13  signing.token 13
    signing.command_lines 13  docs.build_without_tests 12  signing.release_recipe 12
    end_to_end.sample_library 11  msi.example_install_under_wine 10)

function(set_common_test_properties)
    get_property(tests DIRECTORY PROPERTY TESTS)
    set(costs ${TEST_SECONDS})
    while(costs)
        list(POP_FRONT costs name seconds)
        if(name IN_LIST tests)
            set_tests_properties(${name} PROPERTIES COST ${seconds})
        endif()
    endwhile()
    if(tests)
        list(JOIN TEST_PYTHON_PATH ":" path)
        set_property(TEST ${tests} APPEND PROPERTY
            ENVIRONMENT_MODIFICATION "PYTHONPATH=path_list_prepend:${path}"
                                     "CORVANTIS_BLOCK_RECORD=set:${BLOCK_RECORD_DIR}"
                                     "CORVANTIS_RETRY_LOG=set:${RETRY_LOG}")
    endif()
endfunction()
