# Resolves the expected digest: an explicit value, the digest of a named file, or (by default) the
# digest of the demo child built for the same target, so that a plain build can launch it.
set(VORPA_DIGEST_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/write_digest_source.cmake")

function(vorpa_expected_digest_source out_var)
    set(source "${CMAKE_BINARY_DIR}/generated/expected_digest.cpp")
    if(NOT VORPA_EXPECTED_DIGEST STREQUAL "")
        if(NOT VORPA_EXPECTED_DIGEST MATCHES "^[0-9a-f]+$"
           OR NOT VORPA_EXPECTED_DIGEST MATCHES "^.{64}$")
            message(FATAL_ERROR "VORPA_EXPECTED_DIGEST must be exactly 64 lower-case hexadecimal "
                                "characters (0-9, a-f); got '${VORPA_EXPECTED_DIGEST}'")
        endif()
        execute_process(COMMAND "${CMAKE_COMMAND}" -DDIGEST=${VORPA_EXPECTED_DIGEST}
                                -DOUT=${source} -P "${VORPA_DIGEST_SCRIPT}"
                        COMMAND_ERROR_IS_FATAL ANY)
    elseif(NOT VORPA_EXPECTED_DIGEST_FILE STREQUAL "")
        if(NOT EXISTS "${VORPA_EXPECTED_DIGEST_FILE}"
           OR IS_DIRECTORY "${VORPA_EXPECTED_DIGEST_FILE}")
            message(FATAL_ERROR "VORPA_EXPECTED_DIGEST_FILE does not name a readable file: "
                                "'${VORPA_EXPECTED_DIGEST_FILE}'")
        endif()
        # Re-run configuration when the permitted file changes.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     "${VORPA_EXPECTED_DIGEST_FILE}")
        execute_process(COMMAND "${CMAKE_COMMAND}" -DFILE=${VORPA_EXPECTED_DIGEST_FILE}
                                -DOUT=${source} -P "${VORPA_DIGEST_SCRIPT}"
                        COMMAND_ERROR_IS_FATAL ANY)
    else()
        add_custom_command(
            OUTPUT "${source}"
            COMMAND "${CMAKE_COMMAND}" -DFILE=$<TARGET_FILE:vorpa-demo-child> -DOUT=${source}
                    -P "${VORPA_DIGEST_SCRIPT}"
            DEPENDS vorpa-demo-child "${VORPA_DIGEST_SCRIPT}"
            COMMENT "Taking the demo child's digest as the expected digest")
    endif()
    set(${out_var} "${source}" PARENT_SCOPE)
endfunction()
