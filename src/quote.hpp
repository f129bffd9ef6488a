// Double-quoted text with backslash escapes for quotes, backslashes and
// anything unprintable: the form used for option values and EXIF texts.
#pragma once

#include <string>
#include <string_view>

namespace quorlix {

// Printable means Unicode letters, marks, numbers, punctuation, symbols and
// the ASCII space. Bytes that are not valid UTF-8 become \xNN.
std::string quoteText(std::string_view text);

}  // namespace quorlix
