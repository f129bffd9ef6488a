// PNG inspection: which chunks set which flag and count, where it is more
// lenient than cleaning and where it fails the same way, and its agreement
// with the cleaning report for every file cleaning accepts.
#include <gtest/gtest.h>

#include <string>

#include "info_checks.hpp"
#include "engine/internal.hpp"
#include "jumbf_builder.hpp"
#include "png_builder.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

using png::Bytes;
using png::chunk;
using png::concat;
using png::framed;

// Builds small PNGs in memory, runs infoPNG and infoPNGDetailed on them and compares the results
// with hand-written expectations and with what cleanPNG does to the same bytes. The three table
// tests split the inputs by outcome: both walks succeed, only inspection succeeds, or both fail
// with one message. A further test passes contexts that have already ended, and the last repeats
// the agreement checks on corpus files. The constants here are ready-made chunks shared by the
// tables; expectedInfo and expectAgreesWithCleaning hold the comparisons that more than one test
// needs.
const Bytes kIHDR = png::ihdr();
const Bytes kIDAT = png::idatGray(1, 1, 0x80);
const Bytes kIEND = png::iend();

// What a table row expects from inspection. Rows name only the fields that differ from the
// defaults, so {} means no flag and a count of 0. Designated initializers must follow declaration
// order, so moving count ahead of the flags would stop the rows from compiling.
struct Seen {
    bool exif = false, xmp = false, iccp = false, c2pa = false;
    std::int64_t count = 0;
};

Info expectedInfo(const Bytes& in, const Seen& s) {
    // Format and input size come first and the rest keeps its default. Since callers compare whole
    // Info values, a field not assigned here is expected to stay at its default.
    Info info{"png", static_cast<std::int64_t>(in.size())};
    info.HasEXIF = s.exif;
    info.HasXMP = s.xmp;
    info.HasICCP = s.iccp;
    info.HasC2PA = s.c2pa;
    info.PNGChunks = s.count;
    return info;
}

// For a file cleaning accepts, inspection names what cleaning removes: the
// same count and flags, except that tIME shows only in the count.
void expectAgreesWithCleaning(const Info& info, const Report& report) {
    EXPECT_EQ(info.PNGChunks, report.Removed.PNGMetadataChunks);
    EXPECT_EQ(info.HasEXIF, report.Removed.EXIF);
    EXPECT_EQ(info.HasXMP, report.Removed.XMP);
    EXPECT_EQ(info.HasICCP, report.Removed.ICCP);
    EXPECT_EQ(info.HasC2PA, report.Removed.C2PA);
    // No PNG chunk maps to these fields: even a tEXt chunk with the keyword Comment is reported as
    // XMP.
    EXPECT_FALSE(info.HasComments);
    EXPECT_FALSE(info.HasIPTC);
    EXPECT_EQ(info.WebPChunks, 0);
    EXPECT_EQ(info.InputBytes, report.InputBytes);
}

TEST(PNGInfo, ClassifiesChunks) {
    const Bytes manifest = png::caBX(jumbf::manifestStore());
    // A caBX whose content is a JUMBF superbox of type json rather than a manifest store, to show
    // that the chunk type alone neither sets HasC2PA nor adds to the count.
    const Bytes other = png::caBX(jumbf::superbox("json", "other", {jumbf::box("json", jumbf::bytes("{}"))}));
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // between IHDR and IEND
        Seen seen;
    };
    // Counts are per chunk and flags per kind. In the last row 2 eXIf, 1 tEXt, 1 iTXt, 2 iCCP and
    // 2 tIME give 8, with three flags set. A manifest ahead of IDAT makes caBX chunks count
    // wherever they stand, so other, manifest, IDAT, other gives 3, while a manifest found only
    // after IDAT gives 0.
    const std::vector<Case> cases = {
        {"image only", {kIDAT}, {}},
        {"eXIf", {png::exif(), kIDAT}, {.exif = true, .count = 1}},
        {"tEXt with a comment sets XMP", {png::text("Comment", "hello"), kIDAT}, {.xmp = true, .count = 1}},
        {"zTXt", {kIDAT, png::ztxt("Title", "t")}, {.xmp = true, .count = 1}},
        {"iTXt", {png::itxt("XML:com.adobe.xmp", "<x/>"), kIDAT}, {.xmp = true, .count = 1}},
        {"iCCP", {png::iccp(), kIDAT}, {.iccp = true, .count = 1}},
        {"tIME counts without a flag", {kIDAT, png::timestamp()}, {.count = 1}},
        {"caBX without a manifest is not counted", {other, kIDAT}, {}},
        {"caBX with a manifest", {manifest, kIDAT}, {.c2pa = true, .count = 1}},
        {"with a manifest every caBX counts", {other, manifest, kIDAT, other}, {.c2pa = true, .count = 3}},
        {"a manifest only after IDAT is not seen", {kIDAT, manifest}, {}},
        {"look-alike types", {chunk("EXIF", {}), chunk("text", {}), chunk("iCCp", {}), chunk("cabx", {}), kIDAT}, {}},
        {"kept chunks", {png::phys(), png::srgb(), chunk("vpAg", Bytes(9, 0)), kIDAT}, {}},
        {"two of each",
         {png::exif(), png::exif(), png::text("a", "b"), png::itxt("c", "d"), png::iccp(), png::iccp(), kIDAT,
          png::timestamp(), png::timestamp()},
         {.exif = true, .xmp = true, .iccp = true, .count = 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = framed(c.chunks);
        InfoResult quick = infoPNG(Context::Background(), in);
        ASSERT_FALSE(quick.error) << quick.error.message();
        EXPECT_EQ(quick.info, expectedInfo(in, c.seen));
        expectSameFacts(quick, infoPNGDetailed(Context::Background(), in));
        // InfoBytes is not told the format, yet must arrive at the same Info as the direct PNG
        // call.
        EXPECT_EQ(InfoBytes(Context::Background(), in).info, quick.info);

        CleanResult clean = cleanPNG(Context::Background(), in);
        // Agreement is only defined for files cleaning accepts, so each row must be one. The
        // ASSERT leaves the whole test, and later rows do not run after a failure.
        ASSERT_FALSE(clean.error) << clean.error.message();
        expectAgreesWithCleaning(quick.info, clean.report);
    }
}

// Inputs where the two walks part: inspection reads up to the first IEND and
// accepts a file that simply ends; cleaning refuses these.
TEST(PNGInfo, LenientWhereCleaningIsStrict) {
    const Bytes minimal = framed({kIDAT});
    struct Case {
        const char* name;
        Bytes input;
        Seen seen;
        const char* cleanError;
    };
    // framed supplies its own IHDR and IEND, so rows that need one missing or malformed use
    // png::file and list their chunks in full. In the last row a walk that went past IEND would
    // count 2 caBX chunks instead of 1.
    const std::vector<Case> cases = {
        {"signature alone", png::signature(), {}, "malformed image: missing IHDR/IEND"},
        {"IHDR alone", png::file({kIHDR}), {}, "malformed image: missing IHDR/IEND"},
        {"no IEND, metadata gathered so far", png::file({kIHDR, png::exif(), kIDAT, png::timestamp()}),
         {.exif = true, .count = 2}, "malformed image: missing IHDR/IEND"},
        {"bytes after IEND that are no chunk", concat({minimal, {1, 2, 3}}), {},
         "malformed image: trailing data after IEND"},
        {"metadata after IEND is not looked at", concat({framed({png::text("a", "b"), kIDAT}), png::exif()}),
         {.xmp = true, .count = 1}, "malformed image: trailing data after IEND"},
        {"a broken chunk after IEND is not looked at",
         concat({minimal, png::chunkHeader("IHDR", 0xFFFFFFFF), kIHDR}), {},
         "malformed image: trailing data after IEND"},
        {"IEND with data", png::file({kIHDR, png::iccp(), chunk("IEND", png::bytes("data"))}),
         {.iccp = true, .count = 1}, "malformed image: invalid IEND"},
        {"only the caBX ahead of IEND counts",
         concat({framed({png::caBX(jumbf::manifestStore()), kIDAT}), png::caBX({})}), {.c2pa = true, .count = 1},
         "malformed image: trailing data after IEND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InfoResult quick = infoPNG(Context::Background(), c.input);
        ASSERT_FALSE(quick.error) << quick.error.message();
        EXPECT_EQ(quick.info, expectedInfo(c.input, c.seen));
        expectSameFacts(quick, infoPNGDetailed(Context::Background(), c.input));
        EXPECT_EQ(cleanPNG(Context::Background(), c.input).error.message(), c.cleanError);
    }
}

// Up to the first IEND the grammar is the one cleaning enforces, with the same
// messages; a failure discards everything gathered, HasC2PA included.
TEST(PNGInfo, FailsLikeCleaning) {
    // Rows that put this ahead of the broken spot give the walk a manifest to find before it
    // fails.
    const Bytes manifest = png::caBX(jumbf::manifestStore());
    struct Case {
        const char* name;
        Bytes input;
        const char* message;
    };
    // A chunk takes 12 bytes besides its data: length, type and CRC at 4 each. Eleven stray bytes
    // are therefore one short of the smallest chunk. The length 0xFFFFFFF4 plus 12 is exactly
    // 2^32, which is 0 in 32-bit arithmetic and would pass a bounds check done in that width. The
    // IEND row declares 1 data byte, so 5 bytes must follow its header, but only 4 do.
    const std::vector<Case> cases = {
        {"first chunk not IHDR", png::file({kIDAT, kIHDR, kIEND}), "malformed image: IHDR must be first"},
        {"IEND first", png::file({kIEND}), "malformed image: IHDR must be first"},
        {"IHDR with 12 bytes", png::file({chunk("IHDR", Bytes(12, 0)), kIEND}), "malformed image: invalid IHDR"},
        {"second IHDR", framed({manifest, kIDAT, kIHDR}), "malformed image: invalid IHDR"},
        {"stray bytes where a chunk should begin", concat({png::file({kIHDR, manifest}), Bytes(11, 0)}),
         "malformed image: truncated PNG chunk"},
        {"IDAT running past the end", concat({png::file({kIHDR, manifest}), png::chunkHeader("IDAT", 20), Bytes(8, 0)}),
         "malformed image: invalid PNG chunk length"},
        {"length that wraps in 32 bits",
         concat({png::file({kIHDR}), png::chunkHeader("IDAT", 0xFFFFFFF4u), Bytes(8, 0)}),
         "malformed image: invalid PNG chunk length"},
        {"IEND running past the end", concat({png::file({kIHDR}), png::chunkHeader("IEND", 1), Bytes(4, 0)}),
         "malformed image: invalid PNG chunk length"},
        {"first IHDR running past the end", concat({png::signature(), png::chunkHeader("IHDR", 13), Bytes(10, 0)}),
         "malformed image: invalid PNG chunk length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InfoResult quick = infoPNG(Context::Background(), c.input);
        EXPECT_EQ(quick.error.message(), c.message);
        EXPECT_TRUE(quick.error.is(ErrMalformedImage));
        // Compared with a default Info rather than expectedInfo, so a failure must not leave even
        // the format name or input size behind.
        EXPECT_EQ(quick.info, Info{});
        DetailedInfoResult detailed = infoPNGDetailed(Context::Background(), c.input);
        expectSameFacts(quick, detailed);
        EXPECT_EQ(detailed.info, DetailedInfo{});
        EXPECT_EQ(cleanPNG(Context::Background(), c.input).error.message(), c.message);
    }
}

TEST(PNGInfo, EndedContextFailsWithItsError) {
    const Bytes in = framed({png::exif(), kIDAT});
    auto [canceled, cancel] = Context::WithCancel(Context::Background());
    cancel();
    // The deadline lies one second in the past, so this context has ended without any waiting.
    auto [late, release] =
        Context::WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));
    for (const auto& [ctx, expected] : {std::pair{canceled, ErrCanceled}, std::pair{late, ErrDeadlineExceeded}}) {
        InfoResult quick = infoPNG(ctx, in);
        EXPECT_EQ(quick.error, expected) << quick.error.message();
        EXPECT_EQ(quick.info, Info{});
        DetailedInfoResult detailed = infoPNGDetailed(ctx, in);
        EXPECT_EQ(detailed.error, expected) << detailed.error.message();
        EXPECT_EQ(detailed.info, DetailedInfo{});
    }
    // Released only after the checks, so the deadline error seen in the loop cannot stem from this
    // call.
    release();
}

// Every PNG of the corpus is inspected without error; where cleaning accepts
// the file the two reports agree, and C2PA is found exactly in the files the
// README marks.
TEST(PNGInfoCorpus, AgreesWithCleaning) {
    int checked = 0;
    for (const auto& path : testfs::corpusFiles({".png"})) {
        const Bytes in = testfs::readFile(path);
        if (!isPNG(in)) continue;  // a broken signature is the front's business
        ++checked;
        SCOPED_TRACE(path.filename().string());
        InfoResult quick = infoPNG(Context::Background(), in);
        ASSERT_FALSE(quick.error) << quick.error.message();
        expectSameFacts(quick, infoPNGDetailed(Context::Background(), in));
        // A separate presence check on the same bytes must give the same answer as the flag set
        // during the walk.
        EXPECT_EQ(quick.info.HasC2PA, c2paPNGPresent(Context::Background(), in));
        CleanResult clean = cleanPNG(Context::Background(), in);
        // Cleaning may refuse a corpus file that inspection accepts; such a file still gets the
        // checks above.
        if (!clean.error) expectAgreesWithCleaning(quick.info, clean.report);
    }
    // Without this, a corpus with no usable PNG would pass with nothing checked; it is reported as
    // skipped instead.
    if (checked == 0) GTEST_SKIP() << "no PNG files in the corpus";
}

}  // namespace
}  // namespace quorlix
