#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where any is
# missing; the names are those of Debian 12 and Debian 13 alike. Installing takes root; without it, the missing packages are named.
#   scripts/install-prerequisites.sh           install what is missing
#   scripts/install-prerequisites.sh --check   only name what is missing, on
#                                              standard output (exit status 1)
# Configuring with the tests runs --check (cmake/TestPrerequisites.cmake).
set -euo pipefail
check_only=0
[ "${1:-}" = --check ] && check_only=1

packages=(
    cmake ninja-build g++ libgtest-dev python3
    ccache  # scripts/demo.sh and scripts/test.sh compile through it
    git  # the reproducibility test copies the sources as git lists them; the ZIPs take the commit time
    g++-mingw-w64-i686-win32 binutils-mingw-w64-i686
    g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64
    # LLVM 19, the one release packaged in both Debian 12 and Debian 13:
    clang-19 lld-19 llvm-19  # the launcher's link (clang's MinGW driver, lld, llvm-dlltool);
                             # fixture libraries built as with the MSVC toolchain (clang-cl, lld-link);
                             # llvm-objdump, whose output the troubleshooting page reads
    clang-tools-19  # clang-cl-19, which the sample library's build as with Visual Studio names
    python3-pefile  # the image checks read the programs as scanners do
    wine64
    wixl msitools faketime
    qemu-system-x86 mmdebstrap e2fsprogs  # the emulated 32-bit machine and its disk
    debootstrap  # the fresh-machine runner's minimal Debian trees (tests/fresh_machine)
    osslsigncode openssl  # signing the packages, and the signing tests' throw-away certificates
    softhsm2 libengine-pkcs11-openssl  # the signing tests' software token
)

# One query for all of them: every configure of a build folder runs this.
installed=" $(dpkg-query -W -f='${Package}:${db:Status-Status} ' "${packages[@]}" 2>/dev/null || true) "
missing=()
for package in "${packages[@]}"; do
    [[ "$installed" == *" $package:installed "* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$check_only" = 1 ]; then
    echo "${missing[*]}"
    exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
