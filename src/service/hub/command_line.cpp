// Command lines for launched children: the C runtime's quoting for programs, and the command
// interpreter's for batch scripts, where anything that could escape the quoting is refused.
#include "service/hub/command_line.hpp"

#include <algorithm>
#include <cstddef>

namespace service::hub {

namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(
        suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char expected, char actual) {
            const char lower = actual >= 'A' && actual <= 'Z' ? char(actual - 'A' + 'a') : actual;
            return expected == lower;
        });
}

// Characters that the interpreter reads specially even between double quotes, or that end the
// quoting or the command. A tab is an ordinary blank.
bool unsafe_for_interpreter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '%' || c == '"' || (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// Characters that may stand bare in a batch script's argument: none of them is a delimiter of
// the script's arguments (blank, tab, comma, semicolon, equals sign) or an operator of the
// interpreter (& | < > ^ ( ) @ !).
bool bare_in_batch_argument(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:/\\+").find(c) != std::string_view::npos;
}

}  // namespace

void append_quoted_argument(std::string& out, std::string_view arg) {
    const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    if (quoted) {
        out += '"';
    }
    // Backslashes are literal unless a double quote follows them, so they are held back until
    // the next character shows whether they need doubling.
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    if (quoted) {
        out.append(2 * backslashes, '\\');
        out += '"';
    } else {
        out.append(backslashes, '\\');
    }
}

std::string program_command_line(std::string_view path, std::string_view arg) {
    std::string line;
    line.reserve(path.size() + arg.size() + 8);
    // The program name is split off by the first quote pair alone; backslashes there are
    // literal, and a file name never holds a double quote.
    line += '"';
    line += path;
    line += "\" ";
    append_quoted_argument(line, arg);
    return line;
}

bool is_batch_script(std::string_view path) {
    const auto last = path.find_last_not_of(". ");
    if (last == std::string_view::npos) {
        return false;
    }
    // The final dot of the extension was stripped with the trailing ones: keep it.
    const std::string_view name = path.substr(0, last + 1);
    return ends_with_ignoring_case(name, ".bat") || ends_with_ignoring_case(name, ".cmd");
}

std::variant<std::string, CommandLineRefusal> batch_command_line(std::string_view interpreter,
                                                                 std::string_view script,
                                                                 std::string_view arg) {
    if (std::any_of(script.begin(), script.end(), unsafe_for_interpreter)) {
        return CommandLineRefusal{batch_path_refusal};
    }
    if (std::any_of(arg.begin(), arg.end(), unsafe_for_interpreter)) {
        return CommandLineRefusal{batch_argument_refusal};
    }
    const bool bare = !arg.empty() && std::all_of(arg.begin(), arg.end(), bare_in_batch_argument);

    std::string line;
    line.reserve(interpreter.size() + script.size() + arg.size() + 40);
    line += '"';
    line += interpreter;
    // /d skips AutoRun commands from the registry, /e:ON and /v:OFF fix the parsing rules
    // whatever the registry says, and /s makes the interpreter strip exactly the outer quote
    // pair around the command.
    line += "\" /d /e:ON /v:OFF /s /c \"\"";
    line += script;
    line += "\" ";
    if (bare) {
        line += arg;
    } else {
        // Between quotes the interpreter's operators are plain characters; the argument holds
        // no quote that could end them early, and backslashes mean nothing to the interpreter.
        line += '"';
        line += arg;
        line += '"';
    }
    line += '"';
    return line;
}

}  // namespace service::hub
