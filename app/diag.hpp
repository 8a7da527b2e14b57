// Diagnostic renderings shared by the start-up lines and the file commands:
// quoted texts, lists of texts, and operating-system errors; and the plain
// line printing of the render tasks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelv_app::diag {

// The text in double quotes with backslash escapes (", \, line breaks, tabs
// and other control characters escaped).
std::string quoted(std::string_view text);

// ["a", "b"]: every item quoted, separated by a comma and a blank.
std::string list(const std::vector<std::string>& items);

// The system error text: the operating system's description, then
// " (os error N)".
std::string os_error_text(int errnum);

// The diagnostic rendering of an I/O outcome: "Ok(())", or
// Err(Os { code: 2, kind: NotFound, message: "No such file or directory" }).
std::string io_outcome(int errnum);

// The same rendering of the error alone: Os { code: ..., kind: ..., message: ... }.
std::string os_error_debug(int errnum);

// Prints the line and a line break to standard output (say) or standard
// error (say_err) through stdio and flushes the stream.
void say(const std::string& line);
void say_err(const std::string& line);

}  // namespace zelv_app::diag
