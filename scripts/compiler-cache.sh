# Sourced from the sources' folder by scripts/demo.sh and scripts/test.sh:
# every build compiles through ccache, its files kept with the other caches
# and paths under this clone hashed relative to it, so that a new clone's
# builds take about 10 s instead of 40, and the tests' build of the 64-bit
# preset finds the demo's objects. The launcher variables reach the folders
# that the tests configure themselves too (the signed and release builds,
# the pages' blocks), through CMake's environment, which CMake reads on a
# folder's first configure only: a preset's folder, perhaps configured
# before, is given them on the command line ("${compiler_cache[@]}"). The
# same options on every configure: another launcher would compile the
# folder again.
export CCACHE_DIR="${CORVANTIS_CACHE:-$HOME/.cache/corvantis}/ccache" CCACHE_BASEDIR="$PWD"
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
