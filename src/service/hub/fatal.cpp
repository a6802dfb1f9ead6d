#include "service/hub/fatal.hpp"

#include "service/hub/platform/fail_fast.hpp"

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace service::hub {

void fatal_fault(std::string_view reason, std::source_location where) {
    std::ostringstream line;
    line << "fatal fault in thread " << std::this_thread::get_id() << " at " << where.file_name()
         << ':' << where.line() << ": " << reason << '\n';
    const std::string text = line.str();
    // Unbuffered and best effort: under the service control manager nobody reads it.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    platform::fail_fast();
}

}  // namespace service::hub
