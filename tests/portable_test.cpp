// The WebAssembly build replaces zlib's CRC-32 and utf8proc's decoding and
// categories with code of its own; here both answer as the originals do.
#include <gtest/gtest.h>
#include <utf8proc.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "portable/crc32.hpp"
#include "portable/unicode.hpp"

namespace quorlix::portable {
namespace {

TEST(PortableCrc32, MatchesZlib) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(4096);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t size : {0, 1, 3, 4, 13, 17, 255, 256, 1000, 4096}) {
        const auto expected = static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(size)));
        EXPECT_EQ(crc32(0, data.data(), size), expected) << size << " bytes";
    }
    // Continued over two pieces, as zlib allows.
    const auto whole = static_cast<std::uint32_t>(::crc32(0, data.data(), 1000));
    EXPECT_EQ(crc32(crc32(0, data.data(), 400), data.data() + 400, 600), whole);
}

TEST(PortableUnicode, PrintableMatchesUtf8procForEveryCodePoint) {
    std::int32_t mismatches = 0;
    for (std::int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const int category = utf8proc_category(cp);
        const bool expected = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
        if (printable(cp) != expected && ++mismatches <= 10) ADD_FAILURE() << "U+" << std::hex << cp;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_FALSE(printable(-1));
    EXPECT_FALSE(printable(0x110000));
}

// Both decoders on `bytes`: the same length, and the same code point when valid.
void expectSameDecoding(const std::vector<std::uint8_t>& bytes, int& mismatches) {
    utf8proc_int32_t want = -1;
    const utf8proc_ssize_t wantLen =
        utf8proc_iterate(bytes.data(), static_cast<utf8proc_ssize_t>(bytes.size()), &want);
    std::int32_t got = -1;
    const std::size_t gotLen = decodeUTF8(bytes.data(), bytes.size(), got);
    const std::size_t expectedLen = wantLen > 0 ? static_cast<std::size_t>(wantLen) : 0;
    if ((gotLen != expectedLen || (gotLen > 0 && got != want)) && ++mismatches <= 10) {
        std::string hex;
        for (auto b : bytes) hex += " " + std::to_string(b);
        ADD_FAILURE() << "bytes" << hex << ": length " << gotLen << " (utf8proc " << wantLen << ")";
    }
}

TEST(PortableUnicode, DecodingMatchesUtf8proc) {
    int mismatches = 0;
    // Every sequence of one and two bytes, alone and followed by a byte;
    // every three-byte sequence whose lead byte starts three or more.
    const std::uint8_t followers[] = {0x00, 0x80, 0xBF, 0xFF};
    for (std::uint32_t v = 0; v < (1u << 16); ++v) {
        const auto b0 = static_cast<std::uint8_t>(v >> 8), b1 = static_cast<std::uint8_t>(v);
        if (b1 == 0) expectSameDecoding({b0}, mismatches);
        expectSameDecoding({b0, b1}, mismatches);
        for (std::uint8_t b2 : followers) expectSameDecoding({b0, b1, b2}, mismatches);
    }
    for (std::uint32_t v = 0xE00000; v < (1u << 24); ++v)
        expectSameDecoding({static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)},
                           mismatches);
    // Four bytes: every lead byte from F0 up with continuation bytes at and
    // around the edges of their range.
    const std::uint8_t edges[] = {0x00, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (unsigned lead = 0xF0; lead <= 0xFF; ++lead)
        for (std::uint8_t b1 : edges)
            for (std::uint8_t b2 : edges)
                for (std::uint8_t b3 : edges)
                    expectSameDecoding({static_cast<std::uint8_t>(lead), b1, b2, b3}, mismatches);
    // And the encoding of every code point up to U+10FFFF and just past it.
    for (std::uint32_t cp = 0x10000; cp <= 0x110100; ++cp)
        expectSameDecoding({static_cast<std::uint8_t>(0xF0 | (cp >> 18)), static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)),
                            static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)), static_cast<std::uint8_t>(0x80 | (cp & 0x3F))},
                           mismatches);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace quorlix::portable
