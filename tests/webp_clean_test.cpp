/*
 * Exercises cleanWebP by building small WebP files in memory, cleaning them and comparing the
 * whole output with a second file built from the chunks that should survive. The comparison
 * therefore covers chunk order, padding and the RIFF size as well as the payloads. Error cases
 * check that output and report stay empty, and several tests clean the result again to show that a
 * second pass removes nothing. The last two tests go beyond built expectations, using the webpmux
 * tool and a corpus, and are skipped where these are absent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/internal.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

using webp::bytes;
using webp::chunk;
using namespace std::string_view_literals;

// Joins raw bytes and adjusts nothing, so a chunk appended to a finished file lies outside the
// size its RIFF header declares. The tests for trailing and malformed data depend on that.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads the little-endian size at offset 4, so b needs at least 8 bytes. The top byte is widened
// to unsigned first because shifting it by 24 as an int could reach the sign bit.
std::uint32_t riffSize(const Bytes& b) { return b[4] | (b[5] << 8) | (b[6] << 16) | (std::uint32_t{b[7]} << 24); }

const Bytes kImage = webp::vp8lSolid(4, 3, 0xff336699);

TEST(WebPClean, HeaderOnlyGetsRiffSizeFour) {
    // The size field claims 0xffffffff, but no chunk follows. The output must say 4, which counts
    // just the WEBP name: 12 bytes in total less the 8 of RIFF and the size field.
    Bytes in = bytes("RIFF\xff\xff\xff\xffWEBP");
    CleanResult r = cleanWebP(Context::Background(), in);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.output, webp::file({}));
    EXPECT_EQ(riffSize(r.output), 4u);
    EXPECT_EQ(r.report, (Report{"webp", 12, 12, {}, {}}));
}

struct DropCase {
    const char* name;
    std::vector<Bytes> chunks;    // input chunks after the header
    std::vector<Bytes> kept;      // chunks expected in the output
    // Compared as a whole. Members that a case leaves out keep their defaults, so an unexpected
    // removal fails too. WebPMetadataChunks counts chunks while the flags only record presence:
    // two EXIF chunks give EXIF = true and a count of 2.
    Removed removed;
};

TEST(WebPClean, DropsOnlyTheThreeMetadataChunks) {
    // The sv suffix keeps the embedded zero bytes; as a plain literal the text could end at the
    // first one.
    const Bytes exif = chunk("EXIF", bytes("II*\0\x08\0\0\0"sv));
    const Bytes xmp = chunk("XMP ", bytes("<x:xmpmeta/>"));
    const Bytes icc = chunk("ICCP", bytes("profile"));  // odd: padded
    const Bytes odd = chunk("ZZZZ", bytes("abc"));
    // The look-alike names differ from the real ones in case or in the fourth byte, so matching
    // must be exact on all four bytes. In the animation case an EXIF chunk nested in ANMF survives
    // while the top-level one goes, which shows that the walk does not descend into frames.
    const std::vector<DropCase> cases = {
        {"image only", {kImage}, {kImage}, {}},
        {"all three", {icc, kImage, exif, xmp}, {kImage}, {.EXIF = true, .XMP = true, .WebPMetadataChunks = 3, .ICCP = true}},
        {"two EXIF", {kImage, exif, exif}, {kImage}, {.EXIF = true, .WebPMetadataChunks = 2}},
        {"look-alike names are kept",
         {kImage, chunk("exif", bytes("x")), chunk(std::string_view("XMP\0", 4), bytes("<x/>")), chunk("XMPX", {}),
          chunk("iccp", {})},
         {kImage, chunk("exif", bytes("x")), chunk(std::string_view("XMP\0", 4), bytes("<x/>")), chunk("XMPX", {}),
          chunk("iccp", {})},
         {}},
        {"odd payload keeps its pad byte", {odd, exif, kImage}, {odd, kImage}, {.EXIF = true, .WebPMetadataChunks = 1}},
        {"animation chunks are copied whole",
         {chunk("ANIM", Bytes(6, 0)), chunk("ANMF", concat({Bytes(16, 0), exif})), exif},
         {chunk("ANIM", Bytes(6, 0)), chunk("ANMF", concat({Bytes(16, 0), exif}))},
         {.EXIF = true, .WebPMetadataChunks = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = webp::file(c.chunks);
        CleanResult r = cleanWebP(Context::Background(), in);
        // A failed ASSERT leaves the whole test, so later cases do not run; the trace above tells
        // which case stopped it.
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, webp::file(c.kept));
        EXPECT_EQ(r.report.Removed, c.removed);
        EXPECT_EQ(r.report.InputBytes, static_cast<std::int64_t>(in.size()));
        EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(r.output.size()));
        EXPECT_EQ(r.report.Format, "webp");

        // Cleaning its own output changes nothing more.
        CleanResult again = cleanWebP(Context::Background(), r.output);
        ASSERT_FALSE(again.error);
        EXPECT_EQ(again.output, r.output);
        EXPECT_EQ(again.report.Removed, Removed{});
    }
}

TEST(WebPClean, WrongRiffSizeIsRewritten) {
    // 0 is too small even for the WEBP name, 5 would end one byte into the first chunk, and
    // 0xffffffff runs far past the data. None of them may cause an error or limit the walk.
    for (std::uint32_t declared : {0u, 5u, 0xffffffffu}) {
        Bytes in = webp::file({kImage, chunk("EXIF", bytes("xx"))});
        // Stores the value low byte first, so 5 becomes 05 00 00 00 at offsets 4 to 7.
        for (int i = 0; i < 4; ++i) in[4 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
        CleanResult r = cleanWebP(Context::Background(), in);
        ASSERT_FALSE(r.error) << declared;
        EXPECT_EQ(riffSize(r.output), r.output.size() - 8) << declared;
    }
}

TEST(WebPClean, BytesBeyondTheRiffPayloadAreWalked) {
    // A kept chunk behind the declared RIFF end is covered by the new size.
    Bytes in = concat({webp::file({kImage}), chunk("ZZZZ", bytes("ab"))});
    CleanResult r = cleanWebP(Context::Background(), in);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.output, webp::file({kImage, chunk("ZZZZ", bytes("ab"))}));
}

TEST(WebPClean, VP8XFlagsForDroppedChunksAreCleared) {
    const std::uint8_t all = webp::FlagICC | webp::FlagEXIF | webp::FlagXMP;
    const std::uint8_t kept = webp::FlagAlpha | webp::FlagAnimation;
    struct Case {
        std::uint8_t flags;
        std::uint8_t expected;
    } cases[] = {{all, 0}, {static_cast<std::uint8_t>(all | kept), kept}, {kept, kept}, {0xff, static_cast<std::uint8_t>(0xff & ~all)}};
    // The input holds ICCP but neither EXIF nor XMP, yet all three bits must go whenever they are
    // set. The other bits must come through unchanged, even when every bit is on.
    for (const auto& c : cases) {
        Bytes vp8x = webp::vp8x(c.flags, 4, 3);
        vp8x[12] = 0xAB;  // a reserved byte, which stays as it is
        Bytes in = webp::file({vp8x, chunk("ICCP", bytes("p")), kImage});
        CleanResult r = cleanWebP(Context::Background(), in);
        ASSERT_FALSE(r.error);
        Bytes expectedVP8X = vp8x;
        // Index 8 is the first payload byte, after the 4-byte name and 4-byte size.
        expectedVP8X[8] = c.expected;
        EXPECT_EQ(r.output, webp::file({expectedVP8X, kImage})) << int(c.flags);
    }
    // An empty VP8X payload has no flag byte to touch.
    Bytes in = webp::file({chunk("VP8X", {}), kImage});
    CleanResult r = cleanWebP(Context::Background(), in);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.output, in);
}

TEST(WebPClean, MalformedChunks) {
    const Bytes header = bytes("RIFF\0\0\0\0WEBP"sv);
    struct Case {
        const char* name;
        Bytes in;
        const char* message;
    };
    // Fewer than 8 bytes left cannot hold a chunk header; with a full header, the padded payload
    // must fit in what remains. Size 3 needs 4 bytes, so "abc" alone fails. Size 0xffffffff would
    // wrap to 0 if rounded up to even in 32 bits, and must still be refused. The EXIF case shows
    // that a chunk due to be dropped is checked as well.
    const std::vector<Case> cases = {
        {"1 stray byte", concat({webp::file({kImage}), Bytes(1, 0)}), "malformed image: truncated WebP chunk header"},
        {"7 stray bytes", concat({webp::file({kImage}), Bytes(7, 0)}), "malformed image: truncated WebP chunk header"},
        {"8 stray bytes claiming more", concat({webp::file({kImage}), webp::chunkHeader("ZZZZ", 1)}),
         "malformed image: invalid WebP chunk length"},
        {"missing pad byte", concat({header, webp::chunkHeader("ZZZZ", 3), bytes("abc")}),
         "malformed image: invalid WebP chunk length"},
        {"largest size", concat({header, webp::chunkHeader("ZZZZ", 0xffffffff), bytes("abcd")}),
         "malformed image: invalid WebP chunk length"},
        {"size one short", concat({header, webp::chunkHeader("EXIF", 4), bytes("abc")}),
         "malformed image: invalid WebP chunk length"},
    };
    for (const auto& c : cases) {
        CleanResult r = cleanWebP(Context::Background(), c.in);
        EXPECT_EQ(r.error.message(), c.message) << c.name;
        // Checks the error's kind apart from its text, since the two messages share one kind.
        EXPECT_TRUE(r.error.is(ErrMalformedImage)) << c.name;
        EXPECT_TRUE(r.output.empty()) << c.name;
        EXPECT_EQ(r.report, Report{}) << c.name;
    }
}

TEST(WebPClean, EndedContextFailsWithItsError) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Canceled before the call, so the single image chunk is enough for the walk to meet the ended
    // context.
    cancel();
    CleanResult r = cleanWebP(ctx, webp::file({kImage}));
    EXPECT_EQ(r.error, ErrCanceled);
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(r.report, Report{});
    // With no chunk to walk there is no turn that could notice it.
    EXPECT_FALSE(cleanWebP(ctx, webp::file({})).error);
}

// libwebp's own mux tool must accept what we write.
TEST(WebPClean, CleanedOutputPassesWebpmux) {
    if (!testfs::haveCommand("webpmux")) GTEST_SKIP() << "webpmux not installed";
    testfs::TempDir dir;
    Bytes in = webp::file({webp::vp8x(webp::FlagICC | webp::FlagEXIF | webp::FlagXMP, 4, 3),
                           chunk("ICCP", bytes("profile")), kImage, chunk("EXIF", bytes("II*\0\x08\0\0\0"sv)),
                           chunk("XMP ", bytes("<x:xmpmeta/>"))});
    CleanResult r = cleanWebP(Context::Background(), in);
    ASSERT_FALSE(r.error);
    testfs::writeFile(dir / "out.webp", r.output);
    // The quotes keep a path with spaces as one argument. Output is discarded because only the
    // exit status counts.
    std::string cmd = "webpmux -info '" + (dir / "out.webp").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(WebPClean, CorpusFilesCleanAndStayClean) {
    auto files = testfs::corpusFiles({".webp"});
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    // No expected bytes exist for these files, so the test asks only that cleaning succeeds and
    // that a second pass returns identical bytes and reports nothing removed.
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        Bytes in = testfs::readFile(path);
        CleanResult r = cleanWebP(Context::Background(), in);
        ASSERT_FALSE(r.error) << r.error.message();
        CleanResult again = cleanWebP(Context::Background(), r.output);
        ASSERT_FALSE(again.error);
        EXPECT_EQ(again.output, r.output);
        EXPECT_EQ(again.report.Removed, Removed{});
    }
}

}  // namespace
}  // namespace quorlix
