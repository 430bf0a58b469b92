"""scripts/test.sh hands every build a compiler cache (ccache) through
CMake's environment variables, which a folder takes on its first configure.
A build that must compile afresh, or with a compiler that ccache cannot
wrap, runs in the environment that without_compiler_cache() returns."""

import os

LAUNCHERS = ("CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER")


def without_compiler_cache():
    """This process's environment without the compiler launchers."""
    return {name: value for name, value in os.environ.items() if name not in LAUNCHERS}
