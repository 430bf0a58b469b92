#!/usr/bin/env bash
# Builds everything (both Windows programs, the sample library, the test
# fixtures and the host tests) and runs every test. The first run on a machine
# also makes the emulated 32-bit machine's disk (a few minutes; see the README).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-prerequisites.sh

for preset in host windows-x86 windows-x64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
ctest --preset host
ctest --preset windows-x64   # the 64-bit build, under Wine here
ctest --preset windows-x86   # the shipped 32-bit build, in the emulated 32-bit machine
