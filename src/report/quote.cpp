// Double-quoted text with backslash escapes. UTF-8 is decoded strictly (no
// overlong forms, no surrogates, nothing above U+10FFFF, as utf8proc does it)
// so that every byte of a broken sequence shows up as \xNN instead of being
// guessed at.
#include "report/quote.hpp"

#ifdef QUORLIX_PORTABLE
#include "portable/unicode.hpp"
#else
#include <utf8proc.h>
#endif

#include <algorithm>
#include <cstdint>

namespace quorlix {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// Appends `digits` lower-case hex digits of `value`, most significant first.
void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(HexDigits[(value >> shift) & 0xF]);
}

// The UTF-8 character at `text[pos]`: its length and code point, or a length
// of 0 when the bytes there are not a valid, shortest-form encoding of a
// Unicode scalar value.
#ifdef QUORLIX_PORTABLE
using utf8proc_int32_t = std::int32_t;

std::size_t decodeUTF8(std::string_view text, std::size_t pos, utf8proc_int32_t& cp) noexcept {
    return portable::decodeUTF8(reinterpret_cast<const std::uint8_t*>(text.data() + pos), text.size() - pos, cp);
}

bool printable(utf8proc_int32_t cp) noexcept { return portable::printable(cp); }
#else
std::size_t decodeUTF8(std::string_view text, std::size_t pos, utf8proc_int32_t& cp) noexcept {
    utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    return len > 0 ? static_cast<std::size_t>(len) : 0;
}

// Letters, marks, numbers, punctuation and symbols print as they are.
bool printable(utf8proc_int32_t cp) noexcept {
    int category = utf8proc_category(cp);
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}
#endif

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
        utf8proc_int32_t cp = 0;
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

namespace {

// True when quoteText would print the text between its quotes unchanged.
bool printsAsItself(std::string_view text) {
    std::string quoted = quoteText(text);
    return quoted.size() == text.size() + 2 && std::string_view(quoted).substr(1, text.size()) == text;
}

}  // namespace

std::string displayText(std::string_view text) {
    return printsAsItself(text) ? std::string(text) : quoteText(text);
}

Error namedError(std::string_view before, std::string_view name, std::string_view after) {
    std::string plain;
    plain.reserve(before.size() + name.size() + after.size());
    plain.append(before).append(name).append(after);
    std::string shown{before};
    shown += displayText(name);
    shown += after;
    return Error::New(std::move(shown), std::move(plain));
}

// True when the text holds nothing a terminal acts on: no C0 control but
// the tab, no DEL, no C1 control (as a character, or as a byte outside any
// UTF-8 character, which an 8-bit terminal takes for one). Other bytes that
// are not UTF-8 (Latin-1 letters in old IPTC values) print as they did.
bool terminalSafe(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto byte = static_cast<std::uint8_t>(text[pos]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = 0;
        std::size_t len = decodeUTF8(text, pos, cp);
        if (len == 0) {
            if (byte < 0xA0) return false;
            ++pos;
            continue;
        }
        if (cp >= 0x80 && cp < 0xA0) return false;
        pos += len;
    }
    return true;
}

std::string displayLines(std::string_view text, std::size_t shown) {
    shown = std::min(shown, text.size());
    std::string out;
    out.reserve(shown);
    for (std::size_t from = 0; from < shown;) {
        const std::size_t end = text.find('\n', from);
        const std::size_t lineEnd = end == std::string_view::npos ? text.size() : end;
        std::string_view whole = text.substr(from, lineEnd - from);
        if (!whole.empty() && whole.back() == '\r' && end != std::string_view::npos) whole.remove_suffix(1);
        std::string_view piece = text.substr(from, std::min(lineEnd, shown) - from);
        if (terminalSafe(whole))
            out.append(piece);
        else
            out += quoteText(piece);
        if (end == std::string_view::npos || end >= shown) break;
        out.push_back('\n');
        from = end + 1;
    }
    return out;
}

}  // namespace quorlix
