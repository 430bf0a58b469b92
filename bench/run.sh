#!/usr/bin/env bash
# Start-up benchmark: corvantis.exe against the least program that does the
# same successful job (bench/floor.c), both calling a corval.dll whose entry
# points return at once, under 64-bit Wine. Builds what it needs and prints a
# table. Not a test: timings depend on the machine and on what else runs.
#
#   bench/run.sh [pairs] [warm-up pairs]     (default 400 and 20)
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${1:-400}
warm_up=${2:-20}

scripts/install-prerequisites.sh
for preset in windows-x86 windows-x64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
done

x64=$PWD/build/windows-x64
x86=$PWD/build/windows-x86
launcher=corvantis.exe
floor=corvantis-floor.exe

# Both programs beside the benchmark's corval.dll, in a folder of their own.
run=$x64/bench/run
rm -rf "$run"
mkdir -p "$run"
cp "$x64/$launcher" "$x64/bench/$floor" "$x64/bench/corval.dll" "$x64/bench/bench-driver.exe" "$run/"

# One server for the whole run; the first program starts Wine's own services,
# which keep busy for a few seconds: let them settle before measuring.
. scripts/wine-prefix.sh 60
"$wine" "$run/$floor" >/dev/null 2>&1 || true
sleep 5

echo "Measuring $pairs pairs after $warm_up warm-up pairs..." >&2
cd "$run"
status=0
"$wine" bench-driver.exe "$pairs" "$warm_up" "$launcher" "$floor" >results.txt 2>wine-stderr.txt || status=$?
if [ $status -ne 0 ] || ! grep -q '^b_peak_working_set ' results.txt; then
    echo "The benchmark failed (status $status):" >&2
    cat wine-stderr.txt >&2
    exit 1
fi

value() { awk -v key="$1" '$1 == key { print $2 }' results.txt; }
size() { stat -c %s "$1"; }
imports() {
    x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ { printf "%s%s", sep, $3; sep = ", " }'
}
ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }
kib() { awk -v bytes="$1" 'BEGIN { printf "%d KiB", bytes / 1024 + 0.5 }'; }

cat <<TABLE
| program | median start to exit | peak working set at the call | size, 64-bit | size, 32-bit |
|---|---:|---:|---:|---:|
| \`$launcher\` | $(ms "$(value a_median_us)") | $(kib "$(value a_peak_working_set)") | $(size "$x64/$launcher") B | $(size "$x86/$launcher") B |
| \`$floor\` (floor) | $(ms "$(value b_median_us)") | $(kib "$(value b_peak_working_set)") | $(size "$x64/bench/$floor") B | $(size "$x86/bench/$floor") B |

Median of the $(value pairs) pairwise ratios launcher/floor: **$(value ratio_median)**
TABLE
echo
echo "Imported at start-up: $launcher: $(imports "$x64/$launcher"); $floor: $(imports "$x64/bench/$floor")."
echo "Starts that Wine could not make, and that were made again: $(value failed_starts)."
echo "Every pair's times: $run/results.txt"
