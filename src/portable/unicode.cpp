/*
 * Decodes one UTF-8 sequence at a time into a code point, and looks code points up in a table of
 * printable ranges.
 */
#include "unicode.hpp"

#include <algorithm>
#include <iterator>

namespace quorlix::portable {

namespace {

struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// Ranges include both ends and must stay in ascending order without overlap, or the binary search
// in printable fails.
constexpr Range PrintableRanges[] = {
#include "printable_ranges.inc"
};

bool continuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

// Returns the bytes used, or 0 with `cp` untouched for a bad or cut-off sequence. `size` must be
// at least 1, since the lead byte is read unchecked.
std::size_t decodeUTF8(const std::uint8_t* data, std::size_t size, std::int32_t& cp) noexcept {
    const std::uint8_t lead = data[0];
    std::size_t len = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (size < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if (!continuation(data[i])) return 0;
        value = (value << 6) | (data[i] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800)
    // and values past the end (F4 90 80 80 gives 0x110000).
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    cp = static_cast<std::int32_t>(value);
    return len;
}

bool printable(std::int32_t cp) noexcept {
    if (cp < 0) return false;
    const auto value = static_cast<std::uint32_t>(cp);
    // The first range that ends at or after the code point.
    const Range* range = std::lower_bound(std::begin(PrintableRanges), std::end(PrintableRanges), value,
                                          [](const Range& r, std::uint32_t v) { return r.last < v; });
    // The search compares only range ends, so a value in the gap before the found range is ruled
    // out here.
    return range != std::end(PrintableRanges) && range->first <= value;
}

}  // namespace quorlix::portable
