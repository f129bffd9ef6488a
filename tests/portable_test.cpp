// The WebAssembly build replaces zlib's CRC-32 and inflate and utf8proc's
// decoding and categories with code of its own; here they answer as the
// originals do.
#include <gtest/gtest.h>
#include <utf8proc.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "portable/crc32.hpp"
#include "portable/inflate.hpp"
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

// zlib's inflate handed the whole input and read 16 KiB at a time until it
// stops or `limit` bytes are out, as the native findings read compressed
// text; the output cut to `limit`.
std::string zlibInflated(const std::vector<std::uint8_t>& data, std::size_t limit) {
    std::string out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    char buffer[16384];
    for (int ret = Z_OK; ret == Z_OK && out.size() < limit;) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (z.avail_out == sizeof buffer) break;
    }
    inflateEnd(&z);
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string portableInflated(const std::vector<std::uint8_t>& data, std::size_t limit) {
    std::string out = "kept";  // what `out` held before stays in front
    zlibInflate(data.data(), data.size(), limit, out);
    EXPECT_EQ(out.substr(0, 4), "kept");
    out.erase(0, 4);
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text-like data (few symbols, repeats near and far) and noise.
std::vector<std::uint8_t> sample(std::mt19937& rng, std::size_t size, bool noise) {
    std::vector<std::uint8_t> data;
    const std::string words[] = {"photo ", "GPS ", "2026:12:16 ", "Canon ", "<rdf:li>", "\n", "\x1b[31m"};
    while (data.size() < size) {
        if (noise) {
            data.push_back(static_cast<std::uint8_t>(rng()));
        } else if (!data.empty() && rng() % 4 == 0) {
            const std::size_t back = 1 + rng() % data.size(), n = std::min<std::size_t>(1 + rng() % 300, back);
            for (std::size_t i = 0; i < n; ++i) data.push_back(data[data.size() - back]);
        } else {
            const std::string& w = words[rng() % std::size(words)];
            data.insert(data.end(), w.begin(), w.end());
        }
    }
    data.resize(size);
    return data;
}

TEST(PortableInflate, WholeStreamsMatchZlib) {
    std::mt19937 rng(11);
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (std::size_t size : {0, 1, 100, 5000, 70000}) {
        for (bool noise : {false, true}) {
            const auto data = sample(rng, size, noise);
            for (int level : {0, 1, 6, 9}) {
                for (int strategy : strategies) {
                    const auto packed = deflated(data, level, strategy);
                    const std::string got = portableInflated(packed, std::size_t{1} << 20);
                    EXPECT_EQ(got, std::string(data.begin(), data.end()))
                        << size << " bytes, noise " << noise << ", level " << level << ", strategy " << strategy;
                    // Cut at a limit: at least the limit comes out, and the
                    // same bytes as zlib's.
                    EXPECT_EQ(portableInflated(packed, size / 3), zlibInflated(packed, size / 3)) << size << " cut";
                }
            }
        }
    }
}

// Every prefix of a stream, and streams with bytes changed: the output stops
// where zlib's stops. Random bytes after a valid header reach the checks of
// dynamic block headers.
TEST(PortableInflate, BrokenStreamsStopWhereZlibStops) {
    std::mt19937 rng(5);
    int mismatches = 0;
    auto compare = [&](const std::vector<std::uint8_t>& packed, const char* what) {
        const std::string want = zlibInflated(packed, std::size_t{1} << 20);
        if (portableInflated(packed, std::size_t{1} << 20) != want && ++mismatches <= 10)
            ADD_FAILURE() << what << ": " << packed.size() << " bytes, zlib gave " << want.size();
    };
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
        const auto packed = deflated(sample(rng, 3000, false), 9, strategy);
        for (std::size_t n = 0; n <= packed.size(); ++n)
            compare(std::vector<std::uint8_t>(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n)), "prefix");
        for (int trial = 0; trial < 3000; ++trial) {
            auto broken = packed;
            for (unsigned flips = 1 + rng() % 3; flips > 0; --flips)
                broken[2 + rng() % (broken.size() - 2)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            compare(broken, "bits changed");
        }
    }
    const auto stored = deflated(sample(rng, 1000, true), 0, Z_DEFAULT_STRATEGY);
    for (int trial = 0; trial < 500; ++trial) {
        auto broken = stored;
        broken[2 + rng() % 6] = static_cast<std::uint8_t>(rng());
        compare(broken, "stored lengths changed");
    }
    for (int trial = 0; trial < 20000; ++trial) {
        std::vector<std::uint8_t> noise(2 + rng() % 200);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
        noise[0] = 0x78;
        noise[1] = 0xDA;
        compare(noise, "noise");
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(PortableInflate, HeadersZlibRefusesGiveNothing) {
    const auto packed = deflated(std::vector<std::uint8_t>(50, 'a'), 6, Z_DEFAULT_STRATEGY);
    struct Case {
        const char* what;
        std::uint8_t cmf, flg;
    } cases[] = {
        {"valid", 0x78, 0x9C},
        {"check", 0x78, 0x9D},
        {"method 7", 0x77, 0x09},
        {"window over 32 KiB", 0x88, 0x1C},
        {"preset dictionary", 0x78, 0xBB},
        {"smallest window", 0x08, 0x1D},
    };
    for (const Case& c : cases) {
        auto input = packed;
        input[0] = c.cmf;
        input[1] = c.flg;
        EXPECT_EQ(portableInflated(input, 1000), zlibInflated(input, 1000)) << c.what;
    }
    EXPECT_EQ(portableInflated(packed, 1000), std::string(50, 'a'));
    EXPECT_EQ(portableInflated({}, 1000), "");
    EXPECT_EQ(portableInflated({0x78}, 1000), "");
}

}  // namespace
}  // namespace quorlix::portable
