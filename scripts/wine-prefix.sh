# Sourced by the scripts that run the Windows programs by hand (the demo, the
# benchmark): sets up Wine's environment with the shared prefix in
# build/windows-x64/wine-prefix, made once as a copy of the tests' template
# prefix (tests/support/wine.py), and starts one Wine server that stays for
# SECONDS after its last program; $wine and $wineserver name the programs.
#   . scripts/wine-prefix.sh SECONDS
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$PWD/build/windows-x64/wine-prefix
eval "$(python3 tests/support/wine_prefix.py environment)"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A copy of the tests' template prefix, which is made once for this Wine.
    echo "Creating a Wine prefix in $WINEPREFIX (once)..." >&2
    python3 tests/support/wine.py copy "$WINEPREFIX"
fi
# Off this terminal, so that the server does not hold the output open.
"$wineserver" "-p$1" </dev/null >/dev/null 2>&1 || true  # one may run already
