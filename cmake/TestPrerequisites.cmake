# The tests need far more than the program does (GoogleTest, Wine, the other
# architecture's compiler, clang-cl and lld-link, QEMU, the installer and
# signing tools). Rather than stop at the first tool a test folder looks for,
# configuring with the tests names every missing Debian package at once, from
# the one list that scripts/install-prerequisites.sh installs.
execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/install-prerequisites.sh --check
    RESULT_VARIABLE prerequisites_missing
    OUTPUT_VARIABLE missing_packages
    ERROR_VARIABLE prerequisites_error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(prerequisites_missing)
    message(FATAL_ERROR
        "The tests need Debian packages that are missing: ${missing_packages}${prerequisites_error}\n"
        "Install them, as root, with scripts/install-prerequisites.sh (it installs only what "
        "is missing), or configure with -DBUILD_TESTING=OFF to build the program and its "
        "packages without the tests (docs/contributing.md).")
endif()
