# cmake -P script: writes the source file that defines the expected digest.
# Inputs: OUT, and either DIGEST (the text) or FILE (hashed here).
if(DEFINED FILE)
    file(SHA256 "${FILE}" DIGEST)
endif()
set(content "// Generated at build time: the SHA-256 of the one program this build may launch.
#include \"service/hub/expected_digest.hpp\"

namespace service::hub {
const std::string_view expected_digest{\"${DIGEST}\"};
}  // namespace service::hub
")
# Rewrite only on change so that a rebuild does not relink everything.
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
    file(WRITE "${OUT}" "${content}")
endif()
