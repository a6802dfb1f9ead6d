# Warnings apply to our own code only; third-party headers are included as system headers.
add_library(vorpa_warnings INTERFACE)
# Designated initializers that leave members to their defaults are intended, not an oversight.
target_compile_options(vorpa_warnings INTERFACE -Wall -Wextra -Wpedantic
                                                -Wno-missing-field-initializers)
if(VORPA_WERROR)
    target_compile_options(vorpa_warnings INTERFACE -Werror)
endif()
# GCC 12 reports a false -Wrestrict inside libstdc++ for "literal" + std::string at -O3 (GCC bug
# 105651, fixed in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(vorpa_warnings INTERFACE -Wno-restrict)
endif()
