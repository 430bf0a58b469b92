#!/usr/bin/env bash
# Shows the launcher's job under Wine with the sample corval.dll: service
# mode, command-line mode, a start without the library (the sentence on
# standard error, and the event as Event Viewer shows it, rendered from the
# program's own message table; Wine's trace of the calls after it), and the
# sample Windows Installer package: installed silently, its service started
# and stopped, removed with its service and event source.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-prerequisites.sh
. scripts/compiler-cache.sh
cmake --preset windows-x64 "${compiler_cache[@]}" >/dev/null
cmake --build --preset windows-x64 >/dev/null

build=$PWD/build/windows-x64
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/work"
cp "$build/corvantis.exe" "$demo/app/"

. scripts/wine-prefix.sh 10
# Every program of the prefix ends with the demo: the start.exe through which
# Wine started the cmd below was seen to outlive it, and to keep the prefix's
# server and services running for good.
trap '"$wineserver" -k 2>/dev/null || true' EXIT
# Wine ends a session's services when its last program ends and starts them
# again with the next program; until each has connected to the service
# manager, Wine may take a program that asks to run as a service for it,
# where Windows tells that program that it is not a service (the sample
# library then says nothing in service mode). So one program is kept open
# for the whole demo, and the services it starts, the RPC service among
# them, have started before the first example.
exec 9> >("$wine" cmd >/dev/null 2>&1)   # ends when the demo closes its input
"$wine" net start RpcSs >/dev/null 2>&1 || true   # or already started

cd "$demo/work"
# Wine writes its traces to the same Linux stream as the program's standard
# error; its lines start with a thread number and a debug channel.
wine_trace='^[0-9a-f]{4}:(fixme|err|warn|trace):'

# The arguments as typed at a prompt: quoted where they must be (the shell's
# prompt also quotes the wildcards that cmd's leaves alone).
typed() {
    local shown="" argument prompt=$1
    shift
    for argument in "$@"; do
        case $prompt$argument in
            shell | cmd | shell*[[:space:]\*?]* | cmd*[[:space:]]*) shown+=" \"$argument\"" ;;
            *) shown+=" $argument" ;;
        esac
    done
    echo "$shown"
}

# A message of the program's message table, formatted by Windows. Should
# Wine's loader fail to start the formatter ("failed to map the shared user
# data", a failure of Wine's start-up, not of the program), it is said and
# started once more; any other failure is shown.
rendered() {
    local attempt
    for attempt in 1 2; do
        if "$wine" "$build/end-to-end/describe_resources.exe" "$@" >"$demo/rendered" 2>"$demo/rendered.err"; then
            tr -d '\r' <"$demo/rendered"
            return 0
        fi
        grep -q 'failed to map the shared user data' "$demo/rendered.err" || break
        echo "(Wine could not start the message formatter; once more)" >&2
    done
    echo "(the message could not be formatted: $(tr -d '\r' <"$demo/rendered.err" | head -3))"
}

# Wine's event log only traces the calls; this shows the event they would
# have written as Event Viewer shows it, its texts rendered by Windows
# (FormatMessage) from the message table of the corvantis.exe that ran:
# ReportEventA's type, category and identifier, and one ReportEventW line
# per insertion string.
event_viewer() {
    local trace=$1 program=$2 source report type category identifier level
    source=$(grep -oE 'RegisterEventSourceA \(\(null\),"[^"]*"' "$trace" | head -1 | sed -E 's/.*,"(.*)"$/\1/')
    report=$(grep -oE 'ReportEventA \([^)]*' "$trace" | head -1) || return 0
    IFS=, read -r _ type category identifier _ <<<"${report#*(}"
    case $((type)) in 1) level=Error ;; 2) level=Warning ;; 4) level=Information ;; *) level=$type ;; esac
    local strings=()
    mapfile -t strings < <(grep -E 'err:eventlog:ReportEventW L"' "$trace" | sed -E 's/.*L"(.*)"$/\1/')
    local render=(rendered "$program")
    echo "the event, as Event Viewer shows it (Windows Logs, Application):"
    echo "  | Level:         $level"
    echo "  | Source:        $source"
    echo "  | Event ID:      $((identifier & 0xFFFF))"
    echo "  | Task Category: $("${render[@]}" "$((category))")"
    echo "  | $("${render[@]}" "$identifier" "${strings[@]}")"
}

run() {
    echo "\$ corvantis.exe$(typed shell "$@")"
    local status=0
    "$wine" ../app/corvantis.exe "$@" 2>"$demo/stderr" || status=$?
    if grep -qvE "$wine_trace" "$demo/stderr"; then
        echo "standard error:"
        grep -vE "$wine_trace" "$demo/stderr" | tr -d '\r' | sed 's/^/  | /'
    fi
    if grep -qE 'ReportEventA' "$demo/stderr"; then
        event_viewer "$demo/stderr" ../app/corvantis.exe
        echo "Wine's own trace of the event-log calls, for those who want them:"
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

echo
echo "== 4. As a Windows service, installed with the sample Windows Installer package"
cmake --build "$build" --target msi >/dev/null
cd "$demo"
cp "$build"/packages/corvantis-sample-*-windows-x64.msi .
package=$(ls corvantis-sample-*-windows-x64.msi)

# Runs a Windows command as an administrator types it; shows its output and
# exit status.
admin() {
    echo "C:\\>$(typed cmd "$@")"
    local status=0
    timeout 120 "$wine" "$@" >"$demo/out" 2>/dev/null || status=$?
    tr -d '\r' <"$demo/out" | grep -v '^$' | sed 's/^/  | /' || true
    echo "  exit status: $status"
}
# The service's state as sc query shows it.
state() {
    echo "C:\\> sc query CorvantisSample"
    "$wine" sc query CorvantisSample 2>/dev/null | tr -d '\r' |
        grep -E 'STATE|WIN32_EXIT_CODE|1060' | sed 's/^ */  | /' || echo "  | (no such service)"
}

event_source="HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Corvantis Application Launcher"
admin msiexec /i "$package" /qn /l*v install.log
admin reg query "$event_source"
state
admin net start CorvantisSample
state
admin net stop CorvantisSample
state
admin msiexec /x "$package" /qn /l*v uninstall.log
state
admin reg query "$event_source"
