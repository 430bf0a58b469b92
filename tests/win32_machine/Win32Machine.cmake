# Tests that run in the emulated 32-bit Windows machine (win32_machine.py):
#   add_win32_machine_test(NAME SCRIPT ARGUMENTS...)
# runs the python3 SCRIPT (a path in the sources) inside the machine, with the
# sources shared at WIN32_MACHINE_SOURCE and the build folder at
# WIN32_MACHINE_BUILD, and the machine's 32-bit Wine and prepared prefix in
# place of the build machine's 64-bit Wine. Paths in ARGUMENTS are the
# machine's: name build files under WIN32_MACHINE_BUILD.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(WIN32_MACHINE_SOURCE /source)
set(WIN32_MACHINE_BUILD /build)
set(WIN32_MACHINE_WINE
    "CORVANTIS_WINE=wine CORVANTIS_WINESERVER=wineserver CORVANTIS_WINE_PREFIX=/root/.wine")

function(add_win32_machine_test name script)
    list(JOIN ARGN " " arguments)
    add_test(NAME ${name}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/win32_machine/win32_machine.py
                run --share ${PROJECT_SOURCE_DIR}:${WIN32_MACHINE_SOURCE}
                    --share ${PROJECT_BINARY_DIR}:${WIN32_MACHINE_BUILD}
                "${WIN32_MACHINE_WINE} python3 -B ${WIN32_MACHINE_SOURCE}/${script} ${arguments}")
    # The first run makes the machine's disk (minutes); a hung machine is
    # stopped by the runner's own time limit well before this one. One
    # machine at a time: each takes both cores.
    set_tests_properties(${name} PROPERTIES TIMEOUT 2700 RESOURCE_LOCK win32_machine)
endfunction()
