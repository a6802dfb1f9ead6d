// The media type check of a `start` request: decides from the Content-Type value alone whether
// the body is JSON. Pure and allocation-free; it never looks at the body. A value is accepted only
// when it is visible ASCII (tab allowed), parses as `type "/" subtype *( ";" parameter )` with the
// HTTP token set, and names application/json in any letter case. Parameters, charset included,
// are checked for form only and otherwise play no part.
#pragma once

#include <string_view>

namespace service::hub {

bool is_json_media_type(std::string_view value);

}  // namespace service::hub
