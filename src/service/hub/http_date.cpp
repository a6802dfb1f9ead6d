#include "service/hub/http_date.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace service::hub {

std::string_view http_date_now() {
    // Each thread keeps its own copy so that no lock or shared write sits on the reply path.
    thread_local std::array<char, http_date_length + 1> text{};
    thread_local std::time_t formatted_second = -1;

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != formatted_second) {
        std::tm utc{};
#ifdef _WIN32
        gmtime_s(&utc, &now);
#else
        gmtime_r(&now, &utc);
#endif
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900,
                      utc.tm_hour, utc.tm_min, utc.tm_sec);
        formatted_second = now;
    }
    return {text.data(), http_date_length};
}

}  // namespace service::hub
