# Writes the event texts of a message file as printf formats, so that
# standard error carries exactly the sentences that Event Viewer shows.
#   cmake -DMESSAGES=events.mc -DOUTPUT=sentences.h -P GenerateEventSentences.cmake
# Each MSG_ message becomes MSG_..._FORMAT; its insertions %1, %2, ... (which
# must stand in that order) become %s, and its closing %0 is dropped.

file(READ "${MESSAGES}" text)
string(REPLACE "\r" "" text "${text}")
string(REGEX MATCHALL "SymbolicName=MSG_[A-Z_]+\nLanguage=English\n[^\n]*\n\\.\n" messages "${text}")
if(NOT messages)
    message(FATAL_ERROR "${MESSAGES}: no MSG_ messages found")
endif()

get_filename_component(source "${MESSAGES}" NAME)
set(header "// Generated from ${source}. Do not edit.\n#pragma once\n")
foreach(block IN LISTS messages)
    string(REGEX MATCH "SymbolicName=(MSG_[A-Z_]+)\nLanguage=English\n([^\n]*)\n" _ "${block}")
    set(name "${CMAKE_MATCH_1}")
    set(sentence "${CMAKE_MATCH_2}")
    if(NOT sentence MATCHES "%0$")
        message(FATAL_ERROR "${MESSAGES}: ${name} must be one line ending in %0")
    endif()
    string(REGEX REPLACE "%0$" "" sentence "${sentence}")

    set(expected 1)
    string(REGEX MATCHALL "%[^%]|%$" insertions "${sentence}")
    foreach(insertion IN LISTS insertions)
        if(NOT insertion STREQUAL "%${expected}")
            message(FATAL_ERROR "${MESSAGES}: ${name} has ${insertion} where %${expected} belongs")
        endif()
        string(REPLACE "%${expected}" "%s" sentence "${sentence}")
        math(EXPR expected "${expected} + 1")
    endforeach()

    string(REPLACE "\\" "\\\\" sentence "${sentence}")
    string(REPLACE "\"" "\\\"" sentence "${sentence}")
    string(APPEND header "#define ${name}_FORMAT \"${sentence}\"\n")
endforeach()

file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${header}" @ONLY)
