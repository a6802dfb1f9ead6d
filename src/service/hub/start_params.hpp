// The body of a `start` request: the program to check and launch, and its one argument.
#pragma once

#include <string>

namespace service::hub {

struct StartParams {
    std::string path;  // UTF-8; may hold any character JSON can express, NUL included
    std::string arg;   // UTF-8; may be empty
};

}  // namespace service::hub
