# Tests that run in the emulated 32-bit Windows machine (win32_machine.py), all
# of them in one run of two boots, which share them out, since booting and
# Wine's first start there cost more than most tests:
#   add_win32_machine_test(NAME SCRIPT [ARGUMENTS...] [LONG] [NEEDS FIXTURE...])
# makes running the python3 SCRIPT (a path in the sources) a job of that boot,
# with the sources shared at WIN32_MACHINE_SOURCE and the build folder at
# WIN32_MACHINE_BUILD, and the machine's Wine and prepared prefix, a 64-bit
# Windows where the 32-bit programs run under WOW64, in place of the build
# machine's 64-bit Wine. Paths in ARGUMENTS are the machine's (name build
# files under WIN32_MACHINE_BUILD). The test NAME shows the job's output and passes when
# the job did. NEEDS names CTest fixtures that must be set up before the boot.
# LONG marks a job of half a minute or so, which goes before the others.
#   add_win32_machine_run()
# once every job is known: adds the test win32_machine.run, which boots the
# machines and runs the jobs in the order they were added, the long ones
# first: a long job taken last would keep one machine busy while the other
# has nothing left to do.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(WIN32_MACHINE_SOURCE /source)
set(WIN32_MACHINE_BUILD /build)
# A folder in the machine's own memory, emptied at every boot, for what a job
# writes and nothing reads afterwards (the cases' folders): the shared folders
# cost a round trip to the host for every file operation, a quarter of an
# end-to-end table's time there.
set(WIN32_MACHINE_SCRATCH /tmp/scratch)
# The jobs' environment: the machine's Wine and prefix, and the Python tests'
# path as the machine sees the sources.
list(TRANSFORM TEST_PYTHON_PATH REPLACE "^${PROJECT_SOURCE_DIR}" ${WIN32_MACHINE_SOURCE}
     OUTPUT_VARIABLE machine_python_path)
list(JOIN machine_python_path ":" machine_python_path)
set(WIN32_MACHINE_COMMON "PYTHONPATH=${machine_python_path} \
CORVANTIS_RETRY_LOG=${WIN32_MACHINE_BUILD}/retries.log")
set(WIN32_MACHINE_RUNNER ${PROJECT_SOURCE_DIR}/tests/win32_machine/win32_machine.py)
# The machine's Wine, prefix and Windows' bits, as the runner names them.
execute_process(
    COMMAND ${Python3_EXECUTABLE} ${WIN32_MACHINE_RUNNER} environment
    OUTPUT_VARIABLE WIN32_MACHINE_WINDOWS OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
# Seconds for one job: each job's own limits are shorter.
set(WIN32_MACHINE_JOB_TIMEOUT 180)
set(WIN32_MACHINE_RESULTS ${PROJECT_BINARY_DIR}/win32-machine/results)

# The runner itself: stopped, it leaves nothing running, and removing a disk
# that a stopped making left half-made removes nothing mounted below it.
foreach(case stopped mounted)
    add_test(NAME win32_machine.leaves_nothing_${case}
        COMMAND ${Python3_EXECUTABLE}
                ${PROJECT_SOURCE_DIR}/tests/win32_machine/check_runner_leaves_nothing.py ${case})
    set_tests_properties(win32_machine.leaves_nothing_${case} PROPERTIES
        TIMEOUT 60 SKIP_RETURN_CODE 77)
endforeach()

function(add_win32_machine_test name script)
    cmake_parse_arguments(PARSE_ARGV 2 job "LONG" "" NEEDS)
    list(JOIN job_UNPARSED_ARGUMENTS " " arguments)
    if(job_LONG)
        set(jobs WIN32_MACHINE_LONG_JOBS)
    else()
        set(jobs WIN32_MACHINE_JOBS)
    endif()
    set_property(GLOBAL APPEND PROPERTY ${jobs}
        "${name}\t${WIN32_MACHINE_WINDOWS} ${WIN32_MACHINE_COMMON} \
python3 -B ${WIN32_MACHINE_SOURCE}/${script} ${arguments}")
    set_property(GLOBAL APPEND PROPERTY WIN32_MACHINE_NEEDS ${job_NEEDS})
    add_test(NAME ${name}
        COMMAND ${Python3_EXECUTABLE} ${WIN32_MACHINE_RUNNER} result
                --results ${WIN32_MACHINE_RESULTS} ${name})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED win32_machine TIMEOUT 60)
endfunction()

function(add_win32_machine_run)
    get_property(long_jobs GLOBAL PROPERTY WIN32_MACHINE_LONG_JOBS)
    get_property(jobs GLOBAL PROPERTY WIN32_MACHINE_JOBS)
    list(PREPEND jobs ${long_jobs})
    get_property(needs GLOBAL PROPERTY WIN32_MACHINE_NEEDS)
    list(JOIN jobs "\n" lines)
    set(jobs_file ${PROJECT_BINARY_DIR}/win32-machine/jobs.txt)
    file(CONFIGURE OUTPUT ${jobs_file} CONTENT "${lines}\n" @ONLY)
    add_test(NAME win32_machine.run
        COMMAND ${Python3_EXECUTABLE} ${WIN32_MACHINE_RUNNER} jobs
                --share ${PROJECT_SOURCE_DIR}:${WIN32_MACHINE_SOURCE}
                --share ${PROJECT_BINARY_DIR}:${WIN32_MACHINE_BUILD}
                --job-timeout ${WIN32_MACHINE_JOB_TIMEOUT}
                --results ${WIN32_MACHINE_RESULTS} ${jobs_file})
    # The first run makes the machine's disk (minutes); a hung machine is
    # stopped by the runner's own time limits, which it reports, before this
    # one. One run at a time: its two machines take both cores.
    list(LENGTH jobs count)
    execute_process(
        COMMAND ${Python3_EXECUTABLE} ${WIN32_MACHINE_RUNNER} limit
                --job-timeout ${WIN32_MACHINE_JOB_TIMEOUT} --jobs ${count}
        OUTPUT_VARIABLE limit OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR limit "${limit} + 60")
    list(REMOVE_DUPLICATES needs)
    set_tests_properties(win32_machine.run PROPERTIES
        FIXTURES_SETUP win32_machine FIXTURES_REQUIRED "${needs}"
        TIMEOUT ${limit} RESOURCE_LOCK win32_machine
        # The longest test by far: first, as soon as what it needs is there.
        COST 1000000)
endfunction()
