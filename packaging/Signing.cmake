# Authenticode signing of what the packages ship, when a certificate is given.
# The certificate and key are named here; the key's password is not: sign.py
# reads it from the environment (CORVANTIS_SIGNING_PASSWORD) when it signs, so
# it never reaches the cache, build.ninja or the console.
#
# Defines CORVANTIS_SIGN_COMMAND: the command that signs the files named after
# it in place, or nothing when no certificate is given; and
# CORVANTIS_SIGNING_OPTIONS_FILE, which changes when the signing settings do.
# Both are cache entries only so that the packages the tests make (tests/msi)
# are signed alike; neither holds a secret.
set(CORVANTIS_SIGNING_CERT "" CACHE FILEPATH
    "Code-signing certificate (PEM) for signing the packages; needs CORVANTIS_SIGNING_KEY")
set(CORVANTIS_SIGNING_KEY "" CACHE STRING
    "The certificate's private key: a file, or a pkcs11: URI with CORVANTIS_SIGNING_PKCS11_MODULE")
set(CORVANTIS_SIGNING_PKCS12 "" CACHE FILEPATH
    "Certificate and key in one PKCS#12 file, instead of CORVANTIS_SIGNING_CERT and _KEY")
# osslsigncode 2.5 loads OpenSSL's pkcs11 engine by itself; naming the
# engine's file (-pkcs11engine) failed with "bad engine id", so it is not
# offered.
set(CORVANTIS_SIGNING_PKCS11_MODULE "" CACHE FILEPATH
    "The token's PKCS#11 module, for a key given as a pkcs11: URI")
set(CORVANTIS_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp server(s) for the signatures; a list is tried in order")

# sign.py's options are kept in a file, one per line, which it reads as
# @FILE: a pkcs11: URI holds semicolons, which a CMake list would split.
set(CORVANTIS_SIGN_COMMAND "" CACHE INTERNAL "")
set(CORVANTIS_SIGNING_OPTIONS_FILE "" CACHE INTERNAL "")
set(options "")
set(files_to_check "")
if(CORVANTIS_SIGNING_PKCS12)
    if(CORVANTIS_SIGNING_CERT OR CORVANTIS_SIGNING_KEY)
        message(FATAL_ERROR "Give CORVANTIS_SIGNING_PKCS12, or CORVANTIS_SIGNING_CERT and "
                            "CORVANTIS_SIGNING_KEY, not both")
    endif()
    set(files_to_check "${CORVANTIS_SIGNING_PKCS12}")
    string(APPEND options "--pkcs12\n${CORVANTIS_SIGNING_PKCS12}\n")
elseif(CORVANTIS_SIGNING_CERT OR CORVANTIS_SIGNING_KEY)
    if(NOT (CORVANTIS_SIGNING_CERT AND CORVANTIS_SIGNING_KEY))
        message(FATAL_ERROR "CORVANTIS_SIGNING_CERT and CORVANTIS_SIGNING_KEY go together")
    endif()
    set(files_to_check "${CORVANTIS_SIGNING_CERT}")
    string(APPEND options "--cert\n${CORVANTIS_SIGNING_CERT}\n--key\n${CORVANTIS_SIGNING_KEY}\n")
    if("${CORVANTIS_SIGNING_KEY}" MATCHES "^pkcs11:")
        if(NOT CORVANTIS_SIGNING_PKCS11_MODULE)
            message(FATAL_ERROR "A pkcs11: key needs CORVANTIS_SIGNING_PKCS11_MODULE")
        endif()
        string(APPEND options "--pkcs11-module\n${CORVANTIS_SIGNING_PKCS11_MODULE}\n")
    else()
        list(APPEND files_to_check "${CORVANTIS_SIGNING_KEY}")
    endif()
endif()

if(options)
    foreach(file IN LISTS files_to_check)
        # The build runs elsewhere than where it was configured.
        if(NOT IS_ABSOLUTE "${file}")
            message(FATAL_ERROR "Give the signing file by its full path: ${file}")
        elseif(NOT EXISTS "${file}")
            message(FATAL_ERROR "No such signing file: ${file}")
        endif()
    endforeach()
    find_program(CORVANTIS_OSSLSIGNCODE osslsigncode REQUIRED)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    foreach(url IN LISTS CORVANTIS_TIMESTAMP_URL)
        string(APPEND options "--timestamp-url\n${url}\n")
    endforeach()
    string(APPEND options "--osslsigncode\n${CORVANTIS_OSSLSIGNCODE}\n"
                          "--description\n${PROJECT_DESCRIPTION}\n")
    # Rewritten only when the settings change, so that what depends on it is
    # signed again then and only then.
    set(options_file ${PROJECT_BINARY_DIR}/signing-options.txt)
    set(CORVANTIS_SIGNING_OPTIONS_FILE ${options_file} CACHE INTERNAL "")
    file(WRITE ${options_file}.new "${options}")
    file(COPY_FILE ${options_file}.new ${options_file} ONLY_IF_DIFFERENT)
    file(REMOVE ${options_file}.new)
    set(CORVANTIS_SIGN_COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sign.py
        @${options_file} CACHE INTERNAL "")
    list(JOIN files_to_check ", " shown)
    message(STATUS "Packages: signed with ${shown}")
else()
    file(REMOVE ${PROJECT_BINARY_DIR}/signing-options.txt)
endif()
