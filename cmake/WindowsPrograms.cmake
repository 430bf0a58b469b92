# Settings shared by every Windows program and library of the project: small,
# self-contained (system DLLs only) and byte-for-byte reproducible.

# msvcrt's own printf family instead of MinGW's larger C99 one.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=0 WIN32_LEAN_AND_MEAN)

add_compile_options(
    -ffunction-sections -fdata-sections
    # No build folder in the output.
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)

add_link_options(
    # libgcc and libstdc++ linked in: a clean Windows machine has neither DLL.
    -static
    -Wl,--gc-sections
    # Stripped at link time (a separate strip would stamp a time again).
    -s
    -Wl,--no-insert-timestamp)
