// Builds GIF blocks for tests: the header with its colour table, image
// blocks, extensions framed in sub-blocks, and the trailer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace giftest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `data` cut into sub-blocks of at most `chunk` bytes, then the terminator.
inline Bytes subBlocks(const Bytes& data, std::size_t chunk = 255) {
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::size_t n = std::min(chunk, data.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    return out;
}

// Signature, a 4x4 logical screen and a global colour table of
// 2^(tableBits + 1) entries when `tableBits` is not negative.
inline Bytes header(int tableBits = 1, std::string_view version = "GIF89a") {
    Bytes out = text(version);
    std::uint8_t packed = tableBits >= 0 ? static_cast<std::uint8_t>(0x80 | tableBits) : 0;
    out.insert(out.end(), {4, 0, 4, 0, packed, 0, 0});
    if (tableBits >= 0) out.insert(out.end(), std::size_t{3} << (tableBits + 1), 0x7F);
    return out;
}

// An image with optional local colour table; its LZW bytes are opaque here.
inline Bytes image(int localTableBits = -1, Bytes lzw = {0x04, 0x84, 0x8F, 0xA9, 0x01}) {
    Bytes out = {0x2C, 0, 0, 0, 0, 4, 0, 4, 0};
    out.push_back(localTableBits >= 0 ? static_cast<std::uint8_t>(0x80 | localTableBits) : 0);
    if (localTableBits >= 0) out.insert(out.end(), std::size_t{3} << (localTableBits + 1), 0x22);
    out.push_back(2);  // LZW minimum code size
    return cat({out, subBlocks(lzw)});
}

inline Bytes extension(std::uint8_t label, const Bytes& body) { return cat({{0x21, label}, subBlocks(body)}); }

inline Bytes graphicControl(std::uint16_t delay = 10) {
    return cat({{0x21, 0xF9, 4, 0x04, static_cast<std::uint8_t>(delay), static_cast<std::uint8_t>(delay >> 8), 0}, {0}});
}

inline Bytes comment(std::string_view s) { return extension(0xFE, text(s)); }

inline Bytes plainText(std::string_view s) {
    Bytes fixed = {12, 0, 0, 0, 0, 4, 0, 4, 0, 1, 1, 1, 0};
    Bytes out = {0x21, 0x01};
    out.insert(out.end(), fixed.begin(), fixed.end());
    return cat({out, subBlocks(text(s))});
}

// An application extension: the 11-byte identifier block, then `data` in
// sub-blocks.
inline Bytes application(std::string_view id, const Bytes& data) {
    Bytes out = {0x21, 0xFF, 11};
    Bytes ident = text(id);
    ident.resize(11, ' ');
    out.insert(out.end(), ident.begin(), ident.end());
    return cat({out, subBlocks(data)});
}

inline Bytes loop(std::uint16_t count = 0) {
    return application("NETSCAPE2.0", {1, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)});
}

// XMP as writers store it: the packet bytes as they are (their sub-block
// framing is implicit), then the 257-byte "magic trailer" and a terminator.
inline Bytes xmp(std::string_view packet) {
    Bytes out = {0x21, 0xFF, 11};
    Bytes ident = text("XMP DataXMP");
    out.insert(out.end(), ident.begin(), ident.end());
    out.insert(out.end(), packet.begin(), packet.end());
    out.push_back(0x01);
    for (int v = 0xFF; v >= 0; --v) out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(0);
    return out;
}

inline const Bytes trailer = {0x3B};

}  // namespace giftest
