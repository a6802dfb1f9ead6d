/*
 * Formats the current UTC time as the 29-character HTTP date and caches it per thread,
 * reformatting only when the whole second changes. The helpers write fixed-width pieces left to
 * right, and each returns the position just after what it wrote, so the formatter chains them.
 */
#include "service/hub/http_date.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <string_view>

namespace service::hub {
namespace {

// Three-letter names packed end to end: Tuesday (tm_wday 2) starts at offset 6 and gives "Tue".
constexpr std::string_view day_names = "SunMonTueWedThuFriSat";
constexpr std::string_view month_names = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Writes exactly `width` digits right to left with zero padding, so 6 with width 2 gives "06";
// digits beyond the width are dropped.
char* put_digits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

char* put_text(char* out, std::string_view text) {
    // `copy` returns the count copied, so adding `out` yields the end of the written text.
    return text.copy(out, text.size()) + out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
void format_http_date(std::time_t now, char* out) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    out = put_text(out, day_names.substr(static_cast<std::size_t>(utc.tm_wday) * 3, 3));
    out = put_text(out, ", ");
    out = put_digits(out, utc.tm_mday, 2);
    out = put_text(out, " ");
    out = put_text(out, month_names.substr(static_cast<std::size_t>(utc.tm_mon) * 3, 3));
    out = put_text(out, " ");
    out = put_digits(out, utc.tm_year + 1900, 4);
    out = put_text(out, " ");
    out = put_digits(out, utc.tm_hour, 2);
    out = put_text(out, ":");
    out = put_digits(out, utc.tm_min, 2);
    out = put_text(out, ":");
    out = put_digits(out, utc.tm_sec, 2);
    put_text(out, " GMT");
}

}  // namespace

std::string_view http_date_now() {
    // Each thread keeps its own copy so that no lock or shared write sits on the reply path.
    thread_local std::array<char, http_date_length> text{};
    // -1 makes the first call on each thread format the text.
    thread_local std::time_t formatted_second = -1;

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != formatted_second) {
        format_http_date(now, text.data());
        formatted_second = now;
    }
    // The view points into this thread's buffer, which a later call in a new second overwrites.
    return {text.data(), text.size()};
}

}  // namespace service::hub
