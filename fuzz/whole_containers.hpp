// An independent check of what cleaning may do to a file: leave out whole
// containers (JPEG segments ahead of the first scan, PNG chunks, WebP chunks,
// GIF extension blocks) and keep everything else byte for byte, apart from
// the few bytes a format rewrites (the WebP RIFF size, VP8X flag bits
// cleared). A copy cut short, a container cut in two or bytes changed
// elsewhere all break it. HEIF and AVIF cleaning rewrites box sizes and item
// offsets, so it is outside this check; their own fuzz target checks them.
//
// The containers are found here with a walk of its own, written from the
// formats rather than from the library's walkers, so that a fault in those
// walkers is not repeated in the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

using View = std::span<const std::uint8_t>;

struct Container {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool required = false;  // must be in the output
};

struct Layout {
    std::size_t prefix = 0;  // bytes before the first container, always kept
    std::vector<Container> containers;
    bool ok = false;  // false: the walk could not lay the input out
};

inline std::size_t be16(View v, std::size_t at) { return static_cast<std::size_t>(v[at] << 8 | v[at + 1]); }
inline std::size_t be32(View v, std::size_t at) {
    return static_cast<std::size_t>(v[at]) << 24 | static_cast<std::size_t>(v[at + 1]) << 16 |
           static_cast<std::size_t>(v[at + 2]) << 8 | v[at + 3];
}
inline std::size_t le32(View v, std::size_t at) {
    return static_cast<std::size_t>(v[at + 3]) << 24 | static_cast<std::size_t>(v[at + 2]) << 16 |
           static_cast<std::size_t>(v[at + 1]) << 8 | v[at];
}

// Markers that begin a segment with a length: SOFn, DHT, DAC, DQT, DRI,
// DNL, DHP, EXP, APPn, COM and SOS.
inline bool jpegHasLength(std::uint8_t code) {
    return (code >= 0xC0 && code <= 0xCF && code != 0xC8) || (code >= 0xDA && code <= 0xEF) || code == 0xFE;
}

// From just after the first SOS header to just after EOI: entropy-coded data
// (where FF 00 and FF D0-D7 are data and FF runs are fill), segments copied
// whole by their length, and the first FF D9 outside them. A would-be segment
// whose length is below 2 or runs past the end is data. 0 when no end.
inline std::size_t jpegScanEnd(View in, std::size_t i) {
    while (i < in.size()) {
        if (in[i] != 0xFF) {
            ++i;
            continue;
        }
        std::size_t code = i + 1;
        while (code < in.size() && in[code] == 0xFF) ++code;
        if (code >= in.size()) return 0;
        if (in[code] == 0xD9) return code + 1;
        if (jpegHasLength(in[code]) && code + 2 < in.size()) {
            std::size_t length = be16(in, code + 1);
            if (length >= 2 && code + 1 + length <= in.size()) {
                i = code + 1 + length;
                continue;
            }
        }
        i = code + 1;
    }
    return 0;
}

inline Layout jpegLayout(View in) {
    Layout layout;
    layout.prefix = 2;
    for (std::size_t pos = 2; pos < in.size();) {
        if (in[pos] != 0xFF) return layout;
        std::size_t code = pos + 1;
        while (code < in.size() && in[code] == 0xFF) ++code;
        if (code >= in.size()) return layout;
        const std::uint8_t c = in[code];
        if (c == 0xD9) {
            layout.containers.push_back({pos, code + 1 - pos, true});
            layout.ok = true;  // anything after EOI may go
            return layout;
        }
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD8)) {
            layout.containers.push_back({pos, code + 1 - pos, false});
            pos = code + 1;
            continue;
        }
        if (code + 2 >= in.size()) return layout;
        std::size_t end = code + 1 + be16(in, code + 1);
        if (end > in.size() || be16(in, code + 1) < 2) return layout;
        if (c == 0xDA) {
            // The first scan and all that follows up to EOI is kept as it is.
            std::size_t scanEnd = jpegScanEnd(in, end);
            if (scanEnd == 0) return layout;
            layout.containers.push_back({pos, scanEnd - pos, true});
            layout.ok = true;
            return layout;
        }
        layout.containers.push_back({pos, end - pos, false});
        pos = end;
    }
    return layout;
}

inline Layout pngLayout(View in) {
    Layout layout;
    layout.prefix = 8;
    std::size_t pos = 8;
    while (pos + 12 <= in.size()) {
        std::size_t total = 12 + be32(in, pos);
        if (total > in.size() - pos) return layout;
        layout.containers.push_back({pos, total, false});
        pos += total;
    }
    layout.ok = pos == in.size();
    return layout;
}

inline Layout webpLayout(View in) {
    Layout layout;
    layout.prefix = 12;
    std::size_t pos = 12;
    while (pos + 8 <= in.size()) {
        std::size_t payload = le32(in, pos + 4);
        std::size_t total = 8 + payload + (payload & 1);
        if (total > in.size() - pos) return layout;
        layout.containers.push_back({pos, total, false});
        pos += total;
    }
    layout.ok = pos == in.size();
    return layout;
}

// Header, logical screen descriptor and global colour table, then blocks up
// to the trailer: image descriptors with their colour table and data (kept),
// extensions with their sub-blocks (may go). Anything after the trailer may go.
inline Layout gifLayout(View in) {
    Layout layout;
    if (in.size() < 13) return layout;
    auto tableSize = [](std::uint8_t packed) -> std::size_t { return (packed & 0x80) ? 3u << ((packed & 7) + 1) : 0; };
    auto subBlocks = [&](std::size_t at) -> std::size_t {  // end of the run, 0 when cut short
        while (at < in.size()) {
            std::size_t n = in[at];
            if (n == 0) return at + 1;
            if (in.size() - at - 1 < n) return 0;
            at += 1 + n;
        }
        return 0;
    };
    layout.prefix = 13 + tableSize(in[10]);
    for (std::size_t pos = layout.prefix; pos < in.size();) {
        std::size_t end = 0;
        bool image = false;
        if (in[pos] == 0x3B) {
            layout.containers.push_back({pos, 1, true});
            layout.ok = true;
            return layout;
        }
        if (in[pos] == 0x2C) {
            if (in.size() - pos < 11) return layout;
            std::size_t data = pos + 10 + tableSize(in[pos + 9]);
            if (data >= in.size()) return layout;
            end = subBlocks(data + 1);
            image = true;
        } else if (in[pos] == 0x21 && in.size() - pos >= 2) {
            end = subBlocks(pos + 2);
        }
        if (end == 0) return layout;
        layout.containers.push_back({pos, end - pos, image});
        pos = end;
    }
    return layout;
}

// Whether cleaning writes the format anew (a document), so that its output
// may be a little longer than its input.
inline bool writtenAnew(std::string_view format) {
    for (std::string_view f : {"pdf", "docx", "docm", "xlsx", "xlsm", "pptx", "pptm", "odt", "ods", "odp", "odg"})
        if (format == f) return true;
    return false;
}

// Whether the check below applies to a format.
inline bool checksWholeContainers(std::string_view format) {
    return format == "jpeg" || format == "png" || format == "webp" || format == "gif";
}

// Empty when `output` is `input` less whole containers; otherwise what is
// wrong. An input the walk here cannot lay out yields an empty answer only
// when nothing was left out.
inline std::string checkWholeContainers(std::string_view format, View in, View out) {
    const bool webp = format == "webp";
    Layout layout = format == "jpeg"  ? jpegLayout(in)
                    : format == "png" ? pngLayout(in)
                    : format == "gif" ? gifLayout(in)
                                      : webpLayout(in);
    if (!layout.ok) return "the input cannot be laid out as " + std::string(format) + " containers";
    if (out.size() < layout.prefix) return "output shorter than the file header";

    // Whether output bytes [o, o + n) are input bytes [i, i + n), allowing
    // the rewritten fields.
    auto same = [&](std::size_t i, std::size_t o, std::size_t n, bool vp8x) {
        if (o + n > out.size()) return false;
        for (std::size_t k = 0; k < n; ++k) {
            if (webp && o + k >= 4 && o + k < 8) continue;  // RIFF size, checked below
            if (vp8x && k == 8) {
                if (out[o + k] & ~in[i + k]) return false;  // bits may only be cleared
                continue;
            }
            if (out[o + k] != in[i + k]) return false;
        }
        return true;
    };

    if (!same(0, 0, layout.prefix, false)) return "file header changed";
    std::size_t o = layout.prefix;
    for (const Container& c : layout.containers) {
        const bool vp8x = webp && c.length > 8 && in[c.offset] == 'V' && in[c.offset + 1] == 'P' &&
                          in[c.offset + 2] == '8' && in[c.offset + 3] == 'X';
        if (same(c.offset, o, c.length, vp8x)) {
            o += c.length;
        } else if (c.required) {
            return "container at input offset " + std::to_string(c.offset) + " (" + std::to_string(c.length) +
                   " bytes) missing or cut at output offset " + std::to_string(o);
        }
    }
    if (o != out.size())
        return "output bytes from offset " + std::to_string(o) + " are no whole input container";
    if (webp && le32(out, 4) != out.size() - 8) return "RIFF size does not match the output";
    return "";
}

}  // namespace fuzzcheck
