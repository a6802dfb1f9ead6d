// Builds the Windows command line of a launched child. A child that splits its command line by
// the C runtime's rules sees exactly two arguments, its path and the one argument, never split
// or joined. A batch script is run through the command interpreter with an argument that the
// interpreter can never read as commands or variable references; an argument that cannot be
// written that way is refused, never passed on altered.
//
// The texts are UTF-8. Every character with a meaning to the parsers is ASCII, and UTF-8 never
// uses ASCII bytes inside a multi-byte sequence, so the rules work byte by byte and the launch
// converts the result to UTF-16 as a whole.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace service::hub {

// The launch failure texts of a batch script that cannot be run safely.
inline constexpr std::string_view batch_argument_refusal = "batch file arguments are invalid";
inline constexpr std::string_view batch_path_refusal = "batch file path is invalid";

// Why a batch command line was not built: one of the refusal texts above.
struct CommandLineRefusal {
    std::string_view text;
};

// `"path" arg`, with `arg` quoted and escaped as the C runtime's argument parser expects.
std::string program_command_line(std::string_view path, std::string_view arg);

// Appends `arg` as one argument for the C runtime's parser: quoted when empty or holding a blank
// or tab; a double quote escaped with a backslash, and backslashes that precede a double quote
// (the closing one included) doubled.
void append_quoted_argument(std::string& out, std::string_view arg);

// Whether process creation would treat a file of this name as a batch script: its name ends in
// .bat or .cmd in any letter case, also when followed by dots and blanks, which the system strips
// from the end of a file name.
bool is_batch_script(std::string_view path);

// The command line that runs the batch script `script` with the one argument `arg` through the
// command interpreter at `interpreter`: AutoRun commands skipped, command extensions on, delayed
// expansion off, and the whole command after /c in one pair of outer quotes that the interpreter
// strips. Refuses a script path or an argument that holds a percent sign (expanded even inside
// quotes), a double quote (it would end the quoting and expose what follows), or a control
// character other than tab (a line break ends the command). Other characters are safe inside
// quotes, and the argument is quoted unless it consists only of letters, digits and `-_.:/\+`.
std::variant<std::string, CommandLineRefusal> batch_command_line(std::string_view interpreter,
                                                                 std::string_view script,
                                                                 std::string_view arg);

}  // namespace service::hub
