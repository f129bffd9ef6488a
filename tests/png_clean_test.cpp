// PNG cleaning: which chunks go, the chunk structure it insists on with every
// one of its messages, lengths that could wrap, the C2PA rules, cleaning its
// own output, and real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/images/png.hpp"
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

// Calls the PNG cleaner directly, without the format detection in front of it, so the errors and
// reports compared below are its own. CleanFileVerifiesItsOwnOutput goes through the public calls.
CleanResult clean(const Bytes& input) { return cleanPNG(Context::Background(), input); }

// Builds the complete expected report, so that a comparison also catches a wrong format name,
// wrong sizes or a field set by mistake. The fields are given by position and depend on the order
// in Report.
Report pngReport(std::size_t in, std::size_t out, Removed removed) {
    return {"png", static_cast<std::int64_t>(in), static_cast<std::int64_t>(out), removed, {}};
}

// Shared pieces of a valid 1 by 1 gray image. Tests that need a damaged version make a copy.
const Bytes kIHDR = png::ihdr();
const Bytes kIDAT = png::idatGray(1, 1, 0x80);
const Bytes kIEND = png::iend();

// IHDR, the given chunks, IDAT and IEND.
Bytes image(const std::vector<Bytes>& ancillary) {
    // The given chunks all land ahead of IDAT. Tests that need something behind the image data use
    // png::file or framed and place IDAT themselves.
    std::vector<Bytes> chunks{kIHDR};
    chunks.insert(chunks.end(), ancillary.begin(), ancillary.end());
    chunks.push_back(kIDAT);
    chunks.push_back(kIEND);
    return png::file(chunks);
}

// Takes its argument by value, so the shared fixtures stay whole. n must not exceed the size: the
// subtraction is unsigned and would wrap to a huge length.
Bytes withoutLast(Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
}

// Flips a bit of the CRC at the end of a chunk.
Bytes damagedCRC(Bytes c) {
    // A chunk ends with its four CRC bytes, so the last byte belongs to the CRC. Flipping one bit
    // always changes it, whatever the value was.
    c.back() ^= 0x01;
    return c;
}

// Judges by the exit status and discards what pngcheck prints. The path is put in single quotes
// for the shell, so it must not contain one itself.
bool pngcheckAccepts(const std::filesystem::path& path) {
    std::string cmd = "pngcheck -q '" + path.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// ---- what is dropped ----------------------------------------------------------

TEST(PNGClean, SmallestFileComesOutUnchanged) {
    // There is no IDAT in this file: the cleaner asks for IHDR and IEND but not for image data.
    const Bytes in = png::file({kIHDR, kIEND});
    CleanResult r = clean(in);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.output, in);
    EXPECT_EQ(r.report, pngReport(in.size(), in.size(), {}));
}

// removed holds the flags and count expected in the report; for a kept chunk it stays empty.
struct ChunkCase {
    const char* name;
    Bytes chunk;
    bool dropped;
    Removed removed;
};

TEST(PNGClean, DropTable) {
    // Chunk types are matched by their exact four bytes, so EXIF, exif and eXIF are kept where
    // eXIf goes. The flags follow the type and not the content: tEXt sets XMP whatever its
    // keyword, even when empty, and tIME sets Comments. caBX is the exception, as its content
    // decides.
    const ChunkCase cases[] = {
        {"eXIf", png::exif(), true, {.EXIF = true, .PNGMetadataChunks = 1}},
        {"tEXt with a comment keyword sets XMP, not Comments", png::text("Comment", "hello"), true,
         {.XMP = true, .PNGMetadataChunks = 1}},
        {"tEXt with an XMP keyword", png::text("XML:com.adobe.xmp", "<x:xmpmeta/>"), true,
         {.XMP = true, .PNGMetadataChunks = 1}},
        {"zTXt", png::ztxt("Title", "a title"), true, {.XMP = true, .PNGMetadataChunks = 1}},
        {"iTXt", png::itxt("XML:com.adobe.xmp", "<x:xmpmeta/>"), true, {.XMP = true, .PNGMetadataChunks = 1}},
        {"empty tEXt", chunk("tEXt", {}), true, {.XMP = true, .PNGMetadataChunks = 1}},
        {"tIME", png::timestamp(), true, {.Comments = true, .PNGMetadataChunks = 1}},
        {"iCCP", png::iccp(), true, {.PNGMetadataChunks = 1, .ICCP = true}},
        {"caBX without a manifest", png::caBX(jumbf::bytes("not a store")), false, {}},
        {"EXIF", chunk("EXIF", png::bytes("MM")), false, {}},
        {"exif", chunk("exif", png::bytes("MM")), false, {}},
        {"eXIF", chunk("eXIF", png::bytes("MM")), false, {}},
        {"TEXT", chunk("TEXT", png::bytes("a")), false, {}},
        {"text", chunk("text", png::bytes("a")), false, {}},
        {"tIMe", chunk("tIMe", Bytes(7, 1)), false, {}},
        {"iCCp", chunk("iCCp", png::bytes("p")), false, {}},
        {"cabx", chunk("cabx", jumbf::manifestStore()), false, {}},
        {"pHYs", png::phys(), false, {}},
        {"sRGB", png::srgb(), false, {}},
        {"gAMA", chunk("gAMA", {0, 0, 0xB1, 0x8F}), false, {}},
        {"PLTE", chunk("PLTE", {0, 0, 0}), false, {}},
        {"private vpAg", chunk("vpAg", Bytes(9, 0)), false, {}},
        {"private empty", chunk("zzZz", {}), false, {}},
    };
    for (const ChunkCase& c : cases) {
        // Where the chunk stands makes no difference.
        for (bool beforeIDAT : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (beforeIDAT ? " before IDAT" : " after IDAT"));
            // Kept chunks must come through in both places, even PLTE behind IDAT, where the PNG
            // standard does not allow it: the cleaner does not enforce the order of such chunks.
            const Bytes in = beforeIDAT ? png::file({kIHDR, c.chunk, kIDAT, kIEND})
                                        : png::file({kIHDR, kIDAT, c.chunk, kIEND});
            CleanResult r = clean(in);
            ASSERT_FALSE(r.error) << r.error.message();
            // A dropped chunk leaves the same IHDR, IDAT and IEND whichever side of IDAT it stood
            // on, so one expected value serves both positions.
            const Bytes expected = c.dropped ? image({}) : in;
            EXPECT_EQ(r.output, expected);
            EXPECT_EQ(r.report, pngReport(in.size(), expected.size(), c.removed));

            CleanResult again = clean(r.output);
            ASSERT_FALSE(again.error) << again.error.message();
            EXPECT_EQ(again.output, r.output);
            EXPECT_EQ(again.report.Removed, Removed{});
        }
    }
}

TEST(PNGClean, CountsEveryDroppedChunkAndKeepsTheRestInOrder) {
    const Bytes private1 = chunk("vpAg", Bytes(9, 0));
    const Bytes private2 = chunk("prVt", png::bytes("x"));
    // Its pixel differs from that of kIDAT, so two image data chunks swapped or doubled in the
    // output would show.
    const Bytes idat2 = png::idatGray(1, 1, 0x40);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // between IHDR and IEND
        std::vector<Bytes> kept;
        Removed removed;
    };
    // The count goes up once per chunk while a flag is set once per kind: two eXIf and a tIME give
    // 3 with two flags, and tEXt, iCCP, zTXt and iTXt give 4 with XMP and ICCP. The second case
    // also has kept chunks in runs of different lengths, to catch errors where one run ends and
    // the next begins.
    const std::vector<Case> cases = {
        {"two eXIf and a tIME",
         {png::exif(), kIDAT, png::exif(), png::timestamp()},
         {kIDAT},
         {.EXIF = true, .Comments = true, .PNGMetadataChunks = 3}},
        {"runs of kept chunks between dropped ones",
         {png::phys(), png::text("a", "b"), private1, png::srgb(), png::iccp(), png::ztxt("c", "d"), kIDAT, idat2,
          png::itxt("e", "f"), private2},
         {png::phys(), private1, png::srgb(), kIDAT, idat2, private2},
         {.XMP = true, .PNGMetadataChunks = 4, .ICCP = true}},
        {"every kind at once, back to back",
         {png::exif(), png::text("a", "b"), png::ztxt("a", "b"), png::itxt("a", "b"), png::timestamp(), png::iccp(),
          kIDAT},
         {kIDAT},
         {.EXIF = true, .XMP = true, .Comments = true, .PNGMetadataChunks = 6, .ICCP = true}},
        {"no image data at all", {png::text("a", "b")}, {}, {.XMP = true, .PNGMetadataChunks = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = framed(c.chunks);
        CleanResult r = clean(input);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, framed(c.kept));
        EXPECT_EQ(r.report, pngReport(input.size(), r.output.size(), c.removed));
    }
}

TEST(PNGClean, CRCsAreNeitherCheckedNorMended) {
    const Bytes ihdr = damagedCRC(kIHDR), phys = damagedCRC(png::phys()), iend = damagedCRC(kIEND);
    // The CRC is wrong on chunks of both sorts. The eXIf must still go by its type, and the others
    // must come out with their wrong CRC untouched, since kept chunks are copied byte for byte.
    const Bytes in = png::file({ihdr, damagedCRC(png::exif()), phys, kIDAT, iend});
    CleanResult r = clean(in);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.output, png::file({ihdr, phys, kIDAT, iend}));
    EXPECT_EQ(r.report.Removed, (Removed{.EXIF = true, .PNGMetadataChunks = 1}));
}

// ---- chunk structure ----------------------------------------------------------

struct FailCase {
    // A std::string, unlike the names in the other tables, because some names are put together
    // from a length at run time.
    std::string name;
    Bytes input;
    const char* message;
};

std::vector<FailCase> structureCases() {
    // The pointers go into the returned cases. They point to string literals, which live as long
    // as the program, so they outlast this function.
    const char* truncated = "malformed image: truncated PNG chunk";
    const char* badLength = "malformed image: invalid PNG chunk length";
    const char* badIHDR = "malformed image: invalid IHDR";
    const char* notFirst = "malformed image: IHDR must be first";
    const char* badIEND = "malformed image: invalid IEND";
    const char* trailing = "malformed image: trailing data after IEND";
    const char* missing = "malformed image: missing IHDR/IEND";
    const Bytes minimal = png::file({kIHDR, kIEND});
    // Two length rules have to be told apart. With fewer than 12 bytes left, the least a chunk can
    // take, the message is truncated; with 12 or more but an end past the input, it is invalid
    // length. IHDR without its CRC leaves 21 bytes where 25 are needed: invalid length. IEND
    // without its CRC leaves 8: truncated. Several rows break two rules at once and so fix which
    // test comes first.
    std::vector<FailCase> cases = {
        // no IEND
        {"signature with nothing behind it", png::signature(), missing},
        {"IHDR alone", png::file({kIHDR}), missing},
        {"ends cleanly after IDAT", png::file({kIHDR, kIDAT}), missing},
        {"ends cleanly after metadata", png::file({kIHDR, kIDAT, png::text("a", "b")}), missing},
        // IHDR first and once
        {"IEND first", png::file({kIEND}), notFirst},
        {"IDAT first", png::file({kIDAT, kIHDR, kIEND}), notFirst},
        {"metadata ahead of IHDR", png::file({png::text("a", "b"), kIHDR, kIDAT, kIEND}), notFirst},
        {"IEND with data first: the IHDR rule comes before the IEND rule", png::file({chunk("IEND", {1})}), notFirst},
        {"IHDR with 12 bytes", png::file({chunk("IHDR", Bytes(12, 0)), kIEND}), badIHDR},
        {"IHDR with 14 bytes", png::file({chunk("IHDR", Bytes(14, 0)), kIEND}), badIHDR},
        {"IHDR with no data", png::file({chunk("IHDR", {}), kIEND}), badIHDR},
        {"second IHDR right behind the first", png::file({kIHDR, kIHDR, kIDAT, kIEND}), badIHDR},
        {"second IHDR after IDAT", png::file({kIHDR, kIDAT, kIHDR, kIEND}), badIHDR},
        {"second IHDR of another length", png::file({kIHDR, kIDAT, chunk("IHDR", {}), kIEND}), badIHDR},
        // chunks that do not fit
        {"first chunk overruns the input and is not IHDR",
         concat({png::signature(), png::chunkHeader("IDAT", 100), Bytes(10, 0)}), badLength},
        {"first IHDR without its CRC: the length test comes before the type tests", withoutLast(png::file({kIHDR}), 4),
         badLength},
        {"header of a first IHDR cut short", withoutLast(png::file({kIHDR}), 14), truncated},
        {"IDAT's CRC missing with no IEND behind", withoutLast(png::file({kIHDR, kIDAT}), 4), badLength},
        {"IEND's CRC missing", withoutLast(minimal, 4), truncated},
        {"cut inside IDAT", withoutLast(png::file({kIHDR, kIDAT, kIEND}), 20), badLength},
        {"one stray byte after IHDR", concat({png::file({kIHDR}), {0}}), truncated},
        {"eleven stray bytes after IHDR", concat({png::file({kIHDR}), Bytes(11, 0)}), truncated},
        {"one byte after the signature", concat({png::signature(), {0}}), truncated},
        // IEND last, empty, with nothing behind
        {"IEND with one data byte", png::file({kIHDR, chunk("IEND", {0})}), badIEND},
        {"IEND with data and bytes behind it: the length rule comes first",
         concat({png::file({kIHDR, chunk("IEND", {0})}), {0}}), badIEND},
        {"one byte after IEND", concat({minimal, {0}}), trailing},
        {"a second IEND", concat({minimal, kIEND}), trailing},
        {"metadata after IEND", concat({minimal, png::exif()}), trailing},
        {"a chunk header running past the end after IEND", concat({minimal, png::chunkHeader("IDAT", 5)}), trailing},
    };

    // Lengths whose chunk ends past the input. In 32 bits 12 + 0xFFFFFFF4
    // is 0, and 0xFFFFFFD3 (IDAT at offset 33) and 0xFFFFFFEC (the first
    // chunk, at offset 8) bring the chunk's end round to offset 0.
    const Bytes filler(16, 0);
    // Besides the wrapping lengths, the list has both sides of the signed 32-bit limit, 0x7FFFFFFF
    // and 0x80000000, and plain overruns. The smallest, 17, needs 12 + 17 = 29 bytes where the
    // 8-byte header and the filler give 24.
    for (std::uint32_t length : {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFF4u, 0xFFFFFFF3u, 0xFFFFFFD3u, 0xFFFFFFECu,
                                 0x80000000u, 0x7FFFFFFFu, 0x00010000u, 17u}) {
        cases.push_back({"IDAT length " + std::to_string(length),
                         concat({png::file({kIHDR}), png::chunkHeader("IDAT", length), filler}), badLength});
        // As the first chunk, such an IHDR also breaks the rule that it has 13 bytes. The expected
        // message is still the one about the length, so the fit is tested before the type's own
        // rules.
        cases.push_back({"first-chunk IHDR length " + std::to_string(length),
                         concat({png::signature(), png::chunkHeader("IHDR", length), filler}), badLength});
    }
    // 16 bytes behind the header hold 12 data bytes and the CRC: a length of
    // 12 fits (and the file then lacks IEND), 13 runs one byte past the end.
    cases.push_back({"length fitting exactly, no IEND",
                     concat({png::file({kIHDR}), png::chunkHeader("IDAT", 12), filler}), missing});
    // The chunk would take 12 + 13 = 25 bytes, and 24 are there.
    cases.push_back({"length one past the end", concat({png::file({kIHDR}), png::chunkHeader("IDAT", 13), filler}),
                     badLength});
    return cases;
}

TEST(PNGClean, StructureFailures) {
    for (const FailCase& c : structureCases()) {
        SCOPED_TRACE(c.name);
        CleanResult r = clean(c.input);
        // The whole message is compared, not just the kind of error, because every case here has
        // the same kind and the message alone tells which rule fired.
        EXPECT_EQ(r.error.message(), c.message);
        EXPECT_TRUE(r.error.is(ErrMalformedImage));
        EXPECT_TRUE(r.output.empty());
        // On failure not even the format or the input size is filled in, so a caller cannot
        // mistake the report for that of a cleaned file.
        EXPECT_EQ(r.report, Report{});
    }
}

// ---- C2PA -----------------------------------------------------------------------

TEST(PNGClean, C2PAChunks) {
    const Bytes store = jumbf::manifestStore();
    const Bytes manifest = png::caBX(store);
    // A well-formed JUMBF box that is not a manifest store: the chunk type alone must not lead to
    // removal.
    const Bytes other = png::caBX(jumbf::superbox("json", "other", {jumbf::box("json", jumbf::bytes("{}"))}));
    // Neither half is a complete store, so the split case is detected only if the reader joins the
    // data of the caBX chunks, here across an sRGB chunk.
    const std::size_t half = store.size() / 2;
    const Bytes firstHalf = png::caBX(Bytes(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(half)));
    const Bytes secondHalf = png::caBX(Bytes(store.begin() + static_cast<std::ptrdiff_t>(half), store.end()));
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // between IHDR and IEND
        std::vector<Bytes> kept;
        Removed removed;
    };
    // Detection and removal reach differently far. The reader does not see a manifest that stands
    // only behind IDAT, and then that chunk is kept; but once a manifest is found ahead of IDAT,
    // caBX chunks behind it go as well, including unrelated and empty ones. The second case counts
    // four: two others, the manifest and the empty one.
    const std::vector<Case> cases = {
        {"manifest ahead of IDAT", {manifest, kIDAT}, {kIDAT}, {.C2PA = true, .PNGMetadataChunks = 1}},
        {"with a manifest every caBX goes, wherever it stands",
         {other, png::phys(), manifest, kIDAT, other, png::caBX({})},
         {png::phys(), kIDAT},
         {.C2PA = true, .PNGMetadataChunks = 4}},
        {"manifest split over two caBX chunks",
         {firstHalf, png::srgb(), secondHalf, kIDAT},
         {png::srgb(), kIDAT},
         {.C2PA = true, .PNGMetadataChunks = 2}},
        {"manifest beside other metadata",
         {png::exif(), manifest, png::itxt("XML:com.adobe.xmp", "<x/>"), kIDAT},
         {kIDAT},
         {.EXIF = true, .XMP = true, .C2PA = true, .PNGMetadataChunks = 3}},
        {"caBX without a manifest is kept", {other, kIDAT, other}, {other, kIDAT, other}, {}},
        {"a manifest only after IDAT is not seen and is kept", {kIDAT, manifest}, {kIDAT, manifest}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = framed(c.chunks);
        // The expected C2PA flag serves twice, for the reader on the input and for the report,
        // which ties the cleaner's decision to what the reader sees.
        EXPECT_EQ(c2paPNGPresent(Context::Background(), input), c.removed.C2PA);
        CleanResult r = clean(input);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, framed(c.kept));
        EXPECT_EQ(r.report, pngReport(input.size(), r.output.size(), c.removed));

        // The output carries no manifest the reader could find, and cleans to
        // itself.
        EXPECT_FALSE(c2paPNGPresent(Context::Background(), r.output));
        CleanResult again = clean(r.output);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        EXPECT_EQ(again.report.Removed, Removed{});
    }
}

TEST(PNGClean, StructureIsCheckedEvenWithAManifest) {
    // A manifest is no reason to accept a broken file, nor to report it.
    const Bytes in = concat({image({png::caBX(jumbf::manifestStore())}), {0}});
    // Makes sure the manifest really is detected in the broken file; without this the error below
    // would say nothing about how the two interact.
    ASSERT_TRUE(c2paPNGPresent(Context::Background(), in));
    CleanResult r = clean(in);
    EXPECT_EQ(r.error.message(), "malformed image: trailing data after IEND");
    EXPECT_EQ(r.report, Report{});
    EXPECT_TRUE(r.output.empty());
}

// The C2PA reader looks only at the first 16 MiB. Cleaning must not call an
// output clean when dropping chunks ahead of a caBX brings a manifest the
// reader missed in the input into its view.
TEST(PNGClean, ManifestBehindTheReadersWindow) {
    const Bytes store = jumbf::manifestStore();
    const Bytes manifest = png::caBX(store);
    const Bytes other = png::caBX(jumbf::superbox("json", "other", {jumbf::box("json", jumbf::bytes("{}"))}));
    // The data alone is as long as the reader's limit. With the signature, IHDR and the chunk's
    // own header ahead of it, whatever follows this chunk starts beyond the window.
    const Bytes bigText = chunk("tEXt", Bytes(C2PAReadLimit, 'x'));
    const Bytes bigPrivate = chunk("prVt", Bytes(C2PAReadLimit, 'x'));
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // between IHDR and IEND
        const char* error;          // or the kept chunks and report below
        std::vector<Bytes> kept;
        Removed removed;
    };
    // In the first case the reader misses the manifest in the input, so its caBX is kept; dropping
    // the tEXt then moves it to the front of the output, where the check on the result finds it
    // and the clean fails. The private chunk in the second case stays and keeps the manifest out
    // of view both times. In the last case a caBX moves into view too, but holds no manifest.
    const std::vector<Case> cases = {
        {"a dropped chunk hid the manifest", {bigText, manifest, kIDAT},
         "privacy metadata remains after cleaning: C2PA detected but not removed", {}, {}},
        {"a kept chunk hides it from input and output alike", {bigPrivate, manifest, kIDAT}, "",
         {bigPrivate, manifest, kIDAT}, {}},
        {"manifest inside the window", {manifest, bigText, kIDAT}, "", {kIDAT},
         {.XMP = true, .C2PA = true, .PNGMetadataChunks = 2}},
        {"no manifest behind the dropped chunk", {bigText, other, kIDAT}, "", {other, kIDAT},
         {.XMP = true, .PNGMetadataChunks = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = framed(c.chunks);
        CleanResult r = clean(input);
        EXPECT_EQ(r.error.message(), c.error);
        if (r.error) {
            // This is an error of its own kind, as the input is not malformed. The output that
            // failed the check must not be handed out.
            EXPECT_TRUE(r.error.is(ErrMetadataRemains));
            EXPECT_TRUE(r.output.empty());
            EXPECT_EQ(r.report, Report{});
            continue;
        }
        EXPECT_TRUE(r.output == framed(c.kept));  // no dump of 16 MiB on failure
        EXPECT_EQ(r.report, pngReport(input.size(), r.output.size(), c.removed));
    }
}

// ---- context ---------------------------------------------------------------------

TEST(PNGClean, EndedContextFailsWithItsError) {
    // The image has something to remove, so a cleaner that ignored the context would return a
    // changed file and be noticed.
    const Bytes in = image({png::exif()});
    auto [canceled, cancel] = Context::WithCancel(Context::Background());
    cancel();
    // The deadline already lies a second in the past, so the context has ended from the start and
    // the test need not wait.
    auto [late, release] =
        Context::WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));
    for (const auto& [ctx, expected] : {std::pair{canceled, ErrCanceled}, std::pair{late, ErrDeadlineExceeded}}) {
        CleanResult r = cleanPNG(ctx, in);
        EXPECT_EQ(r.error, expected) << r.error.message();
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(r.report, Report{});
    }
    release();
}

// ---- through the front and on disk --------------------------------------------------

TEST(PNGClean, CleanFileVerifiesItsOwnOutput) {
    testfs::TempDir dir;
    // Three of the four chunks go: eXIf, caBX and tIME. pHYs stays, to show that the file on disk
    // is the cleaned image and not just a bare one.
    const Bytes in = image({png::exif(), png::caBX(jumbf::manifestStore()), png::timestamp(), png::phys()});
    testfs::writeFile(dir / "in.png", in);
    CleanFileResult r = CleanFile(Context::Background(), dir / "in.png", dir / "out.png");
    ASSERT_FALSE(r.error) << r.error.message();
    const Bytes expected = image({png::phys()});
    EXPECT_EQ(testfs::readFile(dir / "out.png"), expected);
    EXPECT_EQ(r.report, pngReport(in.size(), expected.size(),
                                  {.EXIF = true, .Comments = true, .C2PA = true, .PNGMetadataChunks = 3}));
    // Cleaning in memory through the public call must give the same bytes as the file route.
    EXPECT_EQ(Clean(Context::Background(), in).output, expected);
}

// pngcheck must accept what we write from a file it accepts.
TEST(PNGClean, CleanedOutputPassesPngcheck) {
    if (!testfs::haveCommand("pngcheck")) GTEST_SKIP() << "pngcheck not installed";
    testfs::TempDir dir;
    // The size given to idatGray has to match the one in IHDR, or pngcheck would refuse the image
    // data. The fixture has each removable kind, with one tEXt behind IDAT.
    const Bytes in = png::file({png::ihdr(3, 2), png::iccp(), png::text("Comment", "hi"), png::ztxt("Title", "t"),
                                png::itxt("XML:com.adobe.xmp", "<x/>"), png::timestamp(), png::exif(), png::phys(),
                                png::caBX(jumbf::manifestStore()), png::idatGray(3, 2, 7), png::text("Author", "me"),
                                png::iend()});
    testfs::writeFile(dir / "in.png", in);
    // If the input were refused already, a refusal of the output would prove nothing about the
    // cleaner.
    ASSERT_TRUE(pngcheckAccepts(dir / "in.png")) << "the fixture itself must be valid";
    CleanResult r = clean(in);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.output, png::file({png::ihdr(3, 2), png::phys(), png::idatGray(3, 2, 7), png::iend()}));
    testfs::writeFile(dir / "out.png", r.output);
    EXPECT_TRUE(pngcheckAccepts(dir / "out.png"));
}

// ---- real files -----------------------------------------------------------------

struct WalkedChunk {
    // size covers the whole chunk, which is its data plus 12 bytes for length, type and CRC, so
    // offset + size is where the next one starts.
    std::size_t offset, size;
    std::string type;
};

// The chunks of a well-formed PNG up to and including IEND, read without the
// library's walk.
std::vector<WalkedChunk> walkChunks(const Bytes& in) {
    std::vector<WalkedChunk> chunks;
    // Starts behind the 8-byte signature. The condition guarantees that length and type can be
    // read, but not that the data fits, so the input must be well formed; the corpus test calls
    // this only after a successful clean.
    for (std::size_t at = 8; at + 12 <= in.size();) {
        // The length is widened before 12 is added, so the sum is not taken in 32 bits. For IHDR
        // it is 12 + 13 = 25, which puts the next chunk at 8 + 25 = 33.
        const std::size_t size = 12 + std::size_t{png::loadBE32(in, at)};
        chunks.push_back({at, size, std::string(in.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                                in.begin() + static_cast<std::ptrdiff_t>(at + 8))});
        if (chunks.back().type == "IEND") break;
        at += size;
    }
    return chunks;
}

// Every PNG of the corpus: the outcome the README gives; on success the
// output is exactly the input without the dropped chunks, C2PA files are
// detected and lose every caBX, a second clean changes nothing, and pngcheck
// accepts the output of every input it accepts.
TEST(PNGCleanCorpus, RealFiles) {
    const auto rows = testfs::corpusRows("png");
    if (rows.empty()) GTEST_SKIP() << "no PNG files in the corpus";
    // Looked up once before the loop. Without the program the other checks still run.
    const bool pngcheck = testfs::haveCommand("pngcheck");
    testfs::TempDir scratch;
    for (const testfs::CorpusRow& row : rows) {
        const Bytes input = testfs::readFile(testfs::corpusDir() / row.name);
        SCOPED_TRACE(row.name);
        CleanResult r = clean(input);
        // A row that expects an error ends here: the message is compared, and there is no output
        // to examine.
        if (!row.expectedError.empty()) {
            EXPECT_EQ(r.error.message(), row.expectedError);
            continue;
        }
        ASSERT_FALSE(r.error) << r.error.message();
        // What the corpus table says about the file is the yardstick; the reader is checked
        // against it, and the expected removals below are derived from it.
        const bool c2pa = row.mentions("JUMBF/C2PA");
        EXPECT_EQ(c2paPNGPresent(Context::Background(), input), c2pa);

        // The expected output is put together independently of the cleaner, beginning with the
        // signature and adding each chunk that should stay.
        Bytes kept(input.begin(), input.begin() + 8);
        Removed removed;
        for (const WalkedChunk& c : walkChunks(input)) {
            // Starts as true and is taken back by the final else, so each branch needs to set only
            // its flag. A caBX in a file without C2PA falls through to that else and counts as
            // kept.
            bool drop = true;
            if (c.type == "eXIf") removed.EXIF = true;
            else if (c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt") removed.XMP = true;
            else if (c.type == "tIME") removed.Comments = true;
            else if (c.type == "iCCP") removed.ICCP = true;
            else if (c.type == "caBX" && c2pa) removed.C2PA = true;
            else drop = false;
            if (drop) ++removed.PNGMetadataChunks;
            else
                kept.insert(kept.end(), input.begin() + static_cast<std::ptrdiff_t>(c.offset),
                            input.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size));
        }
        EXPECT_EQ(r.output, kept);
        EXPECT_EQ(r.report, pngReport(input.size(), kept.size(), removed));
        // The flag is set only when the walk meets a caBX, so this fails for a file listed as C2PA
        // that has no such chunk.
        EXPECT_EQ(removed.C2PA, c2pa);
        // Applies to every file that cleans, so a corpus file with a caBX but no manifest, which
        // the cleaner would keep, would fail here.
        for (const WalkedChunk& c : walkChunks(r.output)) EXPECT_NE(c.type, "caBX");

        CleanResult again = clean(r.output);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        EXPECT_EQ(again.report.Removed, Removed{});

        // The output is judged only where the input passes: CRCs and chunk order are carried over
        // as they are, so a file pngcheck refuses may well be refused again after cleaning.
        if (pngcheck && pngcheckAccepts(testfs::corpusDir() / row.name)) {
            testfs::writeFile(scratch / "out.png", r.output);
            EXPECT_TRUE(pngcheckAccepts(scratch / "out.png"));
        }
    }
}

}  // namespace
}  // namespace quorlix
