// Builds PNG files for tests: chunks with their real CRC, a valid IHDR, image
// data that decoders accept (a zlib stream of stored deflate blocks, so no
// compressor is needed), and well-formed metadata chunks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace png {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

inline void putBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline std::uint32_t loadBE32(const Bytes& b, std::size_t off) {
    return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
           std::uint32_t{b[off + 3]};
}

// CRC-32 as PNG uses it (reflected polynomial 0xEDB88320).
inline std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline const Bytes& signature() {
    static const Bytes sig{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return sig;
}

// One chunk: big-endian length, type, data and the CRC over type and data.
inline Bytes chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    out.reserve(12 + data.size());
    putBE32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    append(out, data);
    putBE32(out, crc32(out.data() + 4, out.size() - 4));
    return out;
}

// A length field and type that declare `length` whatever follows.
inline Bytes chunkHeader(std::string_view type, std::uint32_t length) {
    Bytes out;
    putBE32(out, length);
    out.insert(out.end(), type.begin(), type.end());
    return out;
}

// The signature, then the chunks.
inline Bytes file(const std::vector<Bytes>& chunks) {
    Bytes out = signature();
    for (const Bytes& c : chunks) append(out, c);
    return out;
}

// Colour types.
enum : std::uint8_t { Gray = 0, RGB = 2, Palette = 3, GrayAlpha = 4, RGBA = 6 };

inline Bytes ihdr(std::uint32_t width = 1, std::uint32_t height = 1, std::uint8_t depth = 8,
                  std::uint8_t colour = Gray) {
    Bytes data;
    putBE32(data, width);
    putBE32(data, height);
    data.insert(data.end(), {depth, colour, 0, 0, 0});  // deflate, adaptive filters, not interlaced
    return chunk("IHDR", data);
}

inline Bytes iend() { return chunk("IEND", {}); }

// The signature, IHDR of a 1x1 grey image, the given chunks and IEND.
inline Bytes framed(const std::vector<Bytes>& chunks) {
    std::vector<Bytes> all{ihdr()};
    all.insert(all.end(), chunks.begin(), chunks.end());
    all.push_back(iend());
    return file(all);
}

// A zlib stream holding `raw` in stored deflate blocks.
inline Bytes zlibStored(const Bytes& raw) {
    Bytes out{0x78, 0x01};
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(~n));
        out.push_back(static_cast<std::uint8_t>(~n >> 8));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    putBE32(out, (b << 16) | a);
    return out;
}

// Image data for an 8-bit grey image of one shade: each row is filter byte 0
// and `width` samples.
inline Bytes idatGray(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), width, shade);
    }
    return chunk("IDAT", zlibStored(raw));
}

// The smallest image that decoders show: one grey pixel.
inline Bytes minimalImage() { return file({ihdr(), idatGray(1, 1, 0x80), iend()}); }

// Well-formed metadata chunks.
inline Bytes text(std::string_view keyword, std::string_view value) {
    Bytes data = bytes(keyword);
    data.push_back(0);
    append(data, bytes(value));
    return chunk("tEXt", data);
}

inline Bytes ztxt(std::string_view keyword, std::string_view value) {
    Bytes data = bytes(keyword);
    data.insert(data.end(), {0, 0});  // separator, deflate
    append(data, zlibStored(bytes(value)));
    return chunk("zTXt", data);
}

inline Bytes itxt(std::string_view keyword, std::string_view value) {
    Bytes data = bytes(keyword);
    data.insert(data.end(), {0, 0, 0, 0, 0});  // separator, uncompressed, method, no language, no translation
    append(data, bytes(value));
    return chunk("iTXt", data);
}

inline Bytes timestamp(std::uint16_t year = 2024, std::uint8_t month = 5, std::uint8_t day = 17) {
    const auto hi = static_cast<std::uint8_t>(year >> 8), lo = static_cast<std::uint8_t>(year);
    return chunk("tIME", {hi, lo, month, day, 12, 30, 0});
}

// A TIFF header with an empty IFD0, big-endian.
inline Bytes exif() { return chunk("eXIf", {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}); }

inline Bytes iccp(std::string_view name = "profile") {
    Bytes data = bytes(name);
    data.insert(data.end(), {0, 0});  // separator, deflate
    append(data, zlibStored(Bytes(128, 0)));
    return chunk("iCCP", data);
}

inline Bytes phys() { return chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}); }
inline Bytes srgb() { return chunk("sRGB", {0}); }
inline Bytes caBX(const Bytes& store) { return chunk("caBX", store); }

}  // namespace png
