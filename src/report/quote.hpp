// Double-quoted text with backslash escapes for quotes, backslashes and
// anything unprintable: the form used for option values and EXIF texts.
#pragma once

#include <string>
#include <string_view>

#include "quorlix/quorlix.hpp"

namespace quorlix {

// Printable means Unicode letters, marks, numbers, punctuation, symbols and
// the ASCII space. Bytes that are not valid UTF-8 become \xNN.
std::string quoteText(std::string_view text);

// The text as it is when it prints as itself, else quoteText's form: paths
// and names inside messages and report lines, values from a file, so that no
// control character (an escape sequence, a line break) reaches a terminal.
std::string displayText(std::string_view text);

// The error "<before><name><after>": its message shows the name through
// displayText, its plain message (for JSON) as it is.
Error namedError(std::string_view before, std::string_view name, std::string_view after);

// Text from a file, of one line or many (an XMP packet, an IPTC caption):
// each line as it is when it holds nothing a terminal acts on (control
// characters; tabs and a carriage return before the line break are fine),
// else that line in quoteText's form. `shown` is the start of `text` to
// print: lines are judged whole, so a cut inside a character of a harmless
// line prints as it is.
std::string displayLines(std::string_view text, std::size_t shown);

}  // namespace quorlix
