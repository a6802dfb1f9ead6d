# Warnings apply to our own code only; third-party headers are included as system headers.
add_library(vorpa_warnings INTERFACE)
target_compile_options(vorpa_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VORPA_WERROR)
    target_compile_options(vorpa_warnings INTERFACE -Werror)
endif()
