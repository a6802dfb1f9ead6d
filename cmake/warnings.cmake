# Warnings apply to our own code only; third-party headers are included as system headers.
add_library(vorpa_warnings INTERFACE)
# Designated initializers that leave members to their defaults are intended, not an oversight.
target_compile_options(vorpa_warnings INTERFACE -Wall -Wextra -Wpedantic
                                                -Wno-missing-field-initializers)
if(VORPA_WERROR)
    target_compile_options(vorpa_warnings INTERFACE -Werror)
endif()
