// Media type check of the `start` body; see media_type.hpp for the contract.
#include "service/hub/media_type.hpp"

#include <cstddef>

namespace service::hub {
namespace {

// The token characters of HTTP: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~
constexpr bool is_token(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// What a header value may hold at all: visible ASCII, space and tab.
constexpr bool is_header_text(char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
}

constexpr bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// Checks the parameters that follow the subtype; `i` is just past a ";". Returns false on the
// first byte the grammar does not allow.
bool parameters_are_well_formed(std::string_view value, std::size_t i) {
    const std::size_t end = value.size();
    while (i < end) {
        // Spaces may separate ";" from the name, and a ";" followed only by spaces ends the list.
        while (i < end && value[i] == ' ') {
            ++i;
        }
        if (i == end) {
            return true;
        }
        const std::size_t name_start = i;
        while (i < end && is_token(value[i])) {
            ++i;
        }
        if (i == end || value[i] != '=' || i == name_start) {
            return false;
        }
        ++i;  // "="
        if (i < end && value[i] == '"') {
            ++i;
            while (i < end && value[i] != '"') {
                if (value[i] < 0x20 || value[i] > 0x7e) {
                    return false;
                }
                ++i;
            }
            if (i == end) {
                return false;  // the quoted string is never closed
            }
            ++i;  // closing quote
            while (i < end && value[i] == ' ') {
                ++i;
            }
            if (i == end) {
                return true;
            }
            if (value[i] != ';') {
                return false;
            }
            ++i;
            continue;
        }
        const std::size_t value_start = i;
        while (i < end && is_token(value[i])) {
            ++i;
        }
        if (i == end) {
            return true;
        }
        if (value[i] != ';' || i == value_start) {
            return false;
        }
        ++i;
    }
    return true;
}

}  // namespace

bool is_json_media_type(std::string_view value) {
    for (const char c : value) {
        if (!is_header_text(c)) {
            return false;
        }
    }
    // The wildcard is refused by name: it asks for any type, and a start body must be JSON.
    if (value == "*/*") {
        return false;
    }

    const std::size_t end = value.size();
    std::size_t i = 0;
    while (i < end && is_token(value[i])) {
        ++i;
    }
    if (i == 0 || i == end || value[i] != '/') {
        return false;
    }
    const std::string_view type = value.substr(0, i);
    const std::size_t subtype_start = ++i;
    while (i < end && is_token(value[i])) {
        ++i;
    }
    if (i == subtype_start) {
        return false;
    }
    const std::string_view subtype = value.substr(subtype_start, i - subtype_start);
    if (i < end) {
        if (value[i] != ';' || !parameters_are_well_formed(value, i + 1)) {
            return false;
        }
    }
    return equals_ignoring_case(type, "application") && equals_ignoring_case(subtype, "json");
}

}  // namespace service::hub
