#!/usr/bin/env bash
# Builds everything (both Windows programs, the sample library, the test
# fixtures and the host tests) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-prerequisites.sh

for preset in host windows-x86 windows-x64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
ctest --preset host
ctest --preset windows-x86   # the 32-bit files, inspected
ctest --preset windows-x64   # the 64-bit program end to end under Wine
