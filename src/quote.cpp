// Double-quoted text with backslash escapes. UTF-8 is decoded strictly here
// (no overlong forms, no surrogates, nothing above U+10FFFF) so that every byte
// of a broken sequence shows up as \xNN instead of being guessed at.
#include "quote.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace quorlix {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// Appends `digits` lower-case hex digits of `value`, most significant first.
void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(HexDigits[(value >> shift) & 0xF]);
}

// Decodes the UTF-8 character at `text[pos]`. Returns its length (1 to 4)
// and stores the code point, or returns 0 when the bytes there do not form a
// valid, shortest-form encoding of a Unicode scalar value.
std::size_t decodeUTF8(std::string_view text, std::size_t pos, char32_t& cp) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(pos);
    std::size_t len = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;  // ASCII is handled by the caller; C0, C1 and F5..FF never start a character
    }
    if (text.size() - pos < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Letters, marks, numbers, punctuation and symbols print as they are.
bool printable(char32_t cp) noexcept {
    int category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendASCII(std::string& out, char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, static_cast<std::uint8_t>(c), 2);
        return;
    }
    out.push_back(c);
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t pos = 0; pos < text.size();) {
        auto byte = static_cast<std::uint8_t>(text[pos]);
        if (byte < 0x80) {
            appendASCII(out, text[pos]);
            ++pos;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = decodeUTF8(text, pos, cp);
        if (len == 0) {
            out += "\\x";
            appendHex(out, byte, 2);
            ++pos;
        } else if (printable(cp)) {
            out.append(text.substr(pos, len));
            pos += len;
        } else {
            out += cp > 0xFFFF ? "\\U" : "\\u";
            appendHex(out, static_cast<std::uint32_t>(cp), cp > 0xFFFF ? 8 : 4);
            pos += len;
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace quorlix
