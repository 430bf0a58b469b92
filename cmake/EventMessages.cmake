# The event texts, written once in src/reporting/launcher_events.mc: the
# message compiler makes the message table and the identifiers' header from
# it, and GenerateEventSentences.cmake the same sentences as printf formats.
# Targets that use them depend on event_messages and include GENERATED_DIR.

set(EVENT_MESSAGES ${PROJECT_SOURCE_DIR}/src/reporting/launcher_events.mc)
find_program(MESSAGE_COMPILER
    NAMES ${CMAKE_MC_COMPILER} x86_64-w64-mingw32-windmc i686-w64-mingw32-windmc REQUIRED)

set(EVENT_MESSAGE_FILES
    ${GENERATED_DIR}/launcher_events.h
    ${GENERATED_DIR}/launcher_events.rc
    ${GENERATED_DIR}/MSG00409.bin)
add_custom_command(OUTPUT ${EVENT_MESSAGE_FILES}
    COMMAND ${MESSAGE_COMPILER} -h ${GENERATED_DIR} -r ${GENERATED_DIR} ${EVENT_MESSAGES}
    DEPENDS ${EVENT_MESSAGES}
    COMMENT "Compiling the event messages")
add_custom_command(OUTPUT ${GENERATED_DIR}/launcher_event_sentences.h
    COMMAND ${CMAKE_COMMAND} -DMESSAGES=${EVENT_MESSAGES}
            -DOUTPUT=${GENERATED_DIR}/launcher_event_sentences.h
            -P ${PROJECT_SOURCE_DIR}/cmake/GenerateEventSentences.cmake
    DEPENDS ${EVENT_MESSAGES} ${PROJECT_SOURCE_DIR}/cmake/GenerateEventSentences.cmake
    COMMENT "Writing the event sentences for standard error")
add_custom_target(event_messages
    DEPENDS ${EVENT_MESSAGE_FILES} ${GENERATED_DIR}/launcher_event_sentences.h)
