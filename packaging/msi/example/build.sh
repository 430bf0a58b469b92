#!/bin/sh
# Builds the package of the example product (myapp.wxs) with wixl:
#   build.sh ARCH PAYLOAD OUTPUT.msi [-D NAME=VALUE]...
# ARCH is x64 or x86. PAYLOAD is the folder that holds corvantis.exe (from
# the bin\ folder of the ZIP of the same architecture) and the application's
# corval.dll. Each -D sets one of the launcher's variables (see
# corvantis-launcher.wxs), for example -D CorvantisServiceName=MyApp.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
arch=$1
payload=$2
output=$(realpath "$3")
shift 3
case $arch in
    x64) win64=yes ;;
    x86) win64=no ;;
    *) echo "ARCH must be x64 or x86" >&2; exit 2 ;;
esac

# wixl reads File/@Source only relative to the current folder. wixl_complete.py
# takes wixl's options, runs wixl and writes what wixl leaves out.
cd "$payload"
python3 "$here/../wixl_complete.py" -a "$arch" -D Win64=$win64 -D CorvantisPayload=. "$@" \
    -o "$output" "$here/myapp.wxs" "$here/../corvantis-launcher.wxs"
