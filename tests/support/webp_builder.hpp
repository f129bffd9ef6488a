// Builds WebP files for tests: RIFF container, chunks with pad bytes, a VP8X
// header and a tiny lossless (VP8L) bitstream of one solid colour that real
// decoders accept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webp {

using Bytes = std::vector<std::uint8_t>;

inline void putLE32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void putLE24(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One chunk: FourCC, little-endian size, payload and a zero pad byte when the
// payload length is odd.
inline Bytes chunk(std::string_view fourcc, const Bytes& payload) {
    Bytes out(fourcc.begin(), fourcc.end());
    putLE32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2) out.push_back(0);
    return out;
}

// A chunk header that declares `size` whatever follows.
inline Bytes chunkHeader(std::string_view fourcc, std::uint32_t size) {
    Bytes out(fourcc.begin(), fourcc.end());
    putLE32(out, size);
    return out;
}

// "RIFF", the size of what follows it, "WEBP", then the chunks.
inline Bytes file(const std::vector<Bytes>& chunks) {
    Bytes body;
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes out = bytes("RIFF");
    putLE32(out, static_cast<std::uint32_t>(body.size() + 4));
    out.insert(out.end(), {'W', 'E', 'B', 'P'});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Flag bits of the VP8X chunk.
enum : std::uint8_t { FlagICC = 0x20, FlagAlpha = 0x10, FlagEXIF = 0x08, FlagXMP = 0x04, FlagAnimation = 0x02 };

inline Bytes vp8x(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
    Bytes payload{flags, 0, 0, 0};
    putLE24(payload, width - 1);
    putLE24(payload, height - 1);
    return chunk("VP8X", payload);
}

// A lossless bitstream whose every pixel is `argb`: no transforms, no colour
// cache, and five single-symbol prefix codes, so the pixels take no bits.
inline Bytes vp8lSolid(std::uint32_t width, std::uint32_t height, std::uint32_t argb) {
    Bytes out{0x2f};
    std::uint64_t acc = 0;
    int nbits = 0;
    auto put = [&](std::uint32_t value, int n) {
        acc |= std::uint64_t{value} << nbits;
        nbits += n;
        while (nbits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            nbits -= 8;
        }
    };
    put(width - 1, 14);
    put(height - 1, 14);
    put((argb >> 24) != 0xff, 1);  // alpha is used
    put(0, 3);  // version
    put(0, 1);  // no transform
    put(0, 1);  // no colour cache
    put(0, 1);  // no meta prefix codes
    const std::uint32_t green = (argb >> 8) & 0xff, red = (argb >> 16) & 0xff, blue = argb & 0xff, alpha = argb >> 24;
    for (std::uint32_t symbol : {green, red, blue, alpha, 0u}) {
        put(1, 1);  // simple code
        put(0, 1);  // one symbol
        put(1, 1);  // 8-bit symbol
        put(symbol, 8);
    }
    if (nbits > 0) out.push_back(static_cast<std::uint8_t>(acc));
    return chunk("VP8L", out);
}

}  // namespace webp
