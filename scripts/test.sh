#!/usr/bin/env bash
# Builds everything (both Windows programs, the sample library, the test
# fixtures and the host tests) and runs the tests.
#   scripts/test.sh           every test: host, 64-bit under Wine here, and the
#                             shipped 32-bit build in the emulated 32-bit machine
#   scripts/test.sh --quick   the host and 64-bit tests only: the quick loop
# The emulated machine's disk, made on a machine's first full run, mostly
# waits for downloads: that goes on in the background while everything
# builds. The machine then takes one core for minutes, in the background
# beside the host and 64-bit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    "") full=1 ;;
    --quick) full=0 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

scripts/install-prerequisites.sh
mkdir -p build
# Every retry of a test is added to its preset's retries.log: counted below.
rm -f build/*/retries.log

background=()
# Whatever ends this script ends what it started in the background too.
trap 'kill "${background[@]}" 2>/dev/null || true' EXIT
presets=(host windows-x64)
if [ "$full" = 1 ]; then
    # Made unless cached; the 32-bit tests wait for it.
    python3 tests/win32_machine/win32_machine.py build >build/win32-machine-disk.log 2>&1 &
    background+=($!)
    presets=(windows-x86 "${presets[@]}")
fi
# Every build first, on both cores: the emulated machine, started beside the
# builds, ran its first jobs at half speed and slowed the builds as much.
# Every build compiles through ccache; the copy that reproducible_build
# compares with this folder compiles afresh.
. scripts/compiler-cache.sh
for preset in "${presets[@]}"; do
    cmake --preset "$preset" "${compiler_cache[@]}" >/dev/null
    cmake --build --preset "$preset"
done
if [ "$full" = 1 ]; then
    # The emulated machine's jobs are shared by two machines; the second one
    # boots when the host's tests below are over, and would only slow them.
    host_tests_over=$PWD/build/windows-x86/win32-machine/host-tests-over
    rm -f "$host_tests_over"
    CORVANTIS_SECOND_MACHINE_WHEN=$host_tests_over \
        ctest --preset windows-x86 >build/windows-x86-tests.log 2>&1 &
    x86_tests=$!
    background+=($x86_tests)
fi

echo "Built after ${SECONDS} s"

# Every test command runs, and the script fails when any of them did.
failed=()
ctest --preset host || failed+=(host)
ctest --preset windows-x64 || failed+=(windows-x64)   # the 64-bit build, under Wine here
if [ "$full" = 1 ]; then
    mkdir -p "$(dirname "$host_tests_over")" && touch "$host_tests_over"
    echo "After ${SECONDS} s: waiting for the 32-bit tests, in the emulated 32-bit machine (build/windows-x86-tests.log)"
    wait "$x86_tests" || failed+=(windows-x86)
    cat build/windows-x86-tests.log
    # What the emulated machine's runs took: the disk's making (on a
    # machine's first run), and which of its two machines ran each job.
    cat build/win32-machine-disk.log
    sed -n -e 's/^\([^ :]*\): \(passed\|FAILED\) in \(.*\)$/  \1: \2 in \3/p' \
        -e '/^win32-machine: /p' \
        build/windows-x86/Testing/Temporary/LastTest.log 2>/dev/null || true
fi
echo "Whole run: ${SECONDS} s"
retries=$(cat build/*/retries.log 2>/dev/null | grep -c '^[^:]*: retried: ' || true)
echo "Retries in this run: $retries"
cat build/*/retries.log 2>/dev/null || true
if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed: ${failed[*]}" >&2
    exit 1
fi
