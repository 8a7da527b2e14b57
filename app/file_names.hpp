// Text helpers that turn outside text (prompts, names chosen by the service,
// response headers) into safe file names. None of them touches the disk,
// keeps state or fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelv_app {

// Cleans a file name (or the last component of a path): the stem is
// unescaped, trimmed, its blanks, commas and dots become "_", characters that
// are not allowed in file names and control characters are removed, reserved
// device names are emptied. The extension is kept (control characters
// removed). Stem plus extension never exceed 255 bytes.
std::string sanitize_filename(std::string_view name);

// The first n characters (Unicode scalar values) of text; text itself when it
// has at most n characters. A character is never split.
std::string truncate(std::string text, std::size_t n);

// Drops every backslash and copies the character after it unexamined.
std::string unescape(std::string_view text);

// The cleaned file name of a Content-Disposition header value (its filename=
// parameter, quoted or bare), or nothing when the value carries none.
std::optional<std::string> extract_filename(std::string_view header_value);

// The file-name sanitiser both helpers share: removes / ? < > \ : * | " and
// control characters (and bytes that are not UTF-8), empties an all-dots text and reserved device names,
// drops trailing dots and blanks and cuts to 255 bytes on a character
// boundary.
std::string sanitize_name_part(std::string_view text);

}  // namespace zelv_app

namespace zelv_app {
// Whether text is well-formed UTF-8.
bool valid_utf8(std::string_view text);
}  // namespace zelv_app
