#!/usr/bin/env bash
# Shows the launcher's job under Wine with the sample corval.dll: service
# mode, command-line mode, and a start without the library (the sentence on
# standard error and the event-log calls, as Wine traces them).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-prerequisites.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 >/dev/null

build=$PWD/build/windows-x64
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/work"
cp "$build/corvantis.exe" "$demo/app/"

. scripts/wine-prefix.sh 10

cd "$demo/work"
# Wine writes its traces to the same Linux stream as the program's standard
# error; its lines start with a thread number and a debug channel.
wine_trace='^[0-9a-f]{4}:(fixme|err|warn|trace):'

run() {
    local shown="" argument
    for argument in "$@"; do
        case $argument in
            "" | *[[:space:]\*?]*) shown+=" \"$argument\"" ;;
            *) shown+=" $argument" ;;
        esac
    done
    echo "\$ corvantis.exe$shown"
    local status=0
    "$wine" ../app/corvantis.exe "$@" 2>"$demo/stderr" || status=$?
    if grep -qvE "$wine_trace" "$demo/stderr"; then
        echo "standard error:"
        grep -vE "$wine_trace" "$demo/stderr" | tr -d '\r' | sed 's/^/  | /'
    fi
    if grep -qE "$wine_trace" "$demo/stderr"; then
        echo "event-log calls, as Wine traces them:"
        grep -E "$wine_trace" "$demo/stderr" | grep -E 'RegisterEventSourceA|ReportEventA|eventlog:|DeregisterEventSource' |
            sed -E 's/^[0-9a-f]{4}:/  | /'
    fi
    echo "exit status: $status"
}

echo "== 1. Service mode: no arguments"
cp "$build/examples/corval.dll" "$demo/app/"
run

echo
echo "== 2. Command-line mode: the arguments go to the library unchanged"
run export --month "December 2026" '*.csv'

echo
echo "== 3. No corval.dll anywhere on the search path"
rm "$demo/app/corval.dll"
WINEDEBUG=-all,fixme+advapi,err+eventlog run
echo "(Wine passes Linux the low 8 bits of the Windows exit code: 255 here is -1, 0xFFFFFFFF.)"
