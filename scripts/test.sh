#!/usr/bin/env bash
# Builds everything (both Windows programs, the sample library, the test
# fixtures and the host tests) and runs the tests.
#   scripts/test.sh           every test: host, 64-bit under Wine here, and the
#                             shipped 32-bit build in the emulated 32-bit machine
#   scripts/test.sh --quick   the host and 64-bit tests only: the quick loop
# A first full run on a machine also makes the emulated machine's disk (a few
# minutes, see the README), in the background while the rest builds and runs.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    "") full=1 ;;
    --quick) full=0 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

scripts/install-prerequisites.sh

machine_log=build/win32-machine-disk.log
if [ "$full" = 1 ]; then
    mkdir -p build
    python3 tests/win32_machine/win32_machine.py build >"$machine_log" 2>&1 &
    machine=$!
    # Whatever ends this script ends the disk's making too; the next run starts it again.
    trap 'kill "$machine" 2>/dev/null || true' EXIT
fi

presets=(host windows-x64)
[ "$full" = 1 ] && presets+=(windows-x86)
for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done

# Every test command runs, and the script fails when any of them did.
failed=()
ctest --preset host || failed+=(host)
ctest --preset windows-x64 || failed+=(windows-x64)   # the 64-bit build, under Wine here
if [ "$full" = 1 ]; then
    if ! wait "$machine"; then
        cat "$machine_log" >&2
        failed+=("the emulated machine's disk")
    fi
    trap - EXIT
    ctest --preset windows-x86 || failed+=(windows-x86)  # in the emulated 32-bit machine
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed: ${failed[*]}" >&2
    exit 1
fi
