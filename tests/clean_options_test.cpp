// Cleaning with options: keep orientation, keep ICC and thorough, per format,
// each case an input, the options and the exact expected output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal.hpp"
#include "jpeg_builder.hpp"
#include "jumbf_builder.hpp"
#include "png_builder.hpp"
#include "tiff_builder.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

// Joins the parts in order. An empty part adds nothing, so the tables can pass {} for a piece that
// is absent.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A field that is not named keeps its default, so each constant switches on just what it spells
// out.
constexpr CleanOptions Orientation{.KeepOrientation = true};
constexpr CleanOptions ICC{.KeepICC = true};
constexpr CleanOptions Thorough{.Thorough = true};
// Thorough cleaning takes the ICC profile out unless KeepICC is set as well, so the pair needs
// cases of its own.
constexpr CleanOptions ThoroughICC{.KeepICC = true, .Thorough = true};
constexpr CleanOptions ThoroughOrientation{.KeepOrientation = true, .Thorough = true};

// EXIF as cameras write it: make, orientation, a GPS pointer's worth of
// private data, in either byte order.
Bytes cameraTIFF(tiff::Order order, std::uint16_t orientation) {
    tiff::Builder b(order);
    // The counts include the closing NUL: "Camera" is 6 + 1 = 7 and "SN123456" is 8 + 1 = 9.
    std::vector<tiff::Entry> entries{{0x010F, tiff::ASCII, 7, tiff::text("Camera\0"), {}}};
    // Orientation 0 stands for no tag at all. The value goes through the builder so that it
    // follows the chosen byte order. The tags are added in ascending order, as TIFF requires
    // within a directory.
    if (orientation != 0) entries.push_back({0x0112, tiff::SHORT, 1, b.shorts({orientation}), {}});
    entries.push_back({0xA431, tiff::ASCII, 9, tiff::text("SN123456\0"), {}});
    b.ifd(entries);
    return b.tiffData();
}

// A JPEG APP1 segment needs these six bytes ahead of the TIFF data. The PNG and WebP tests also
// use the prefixed form, to show that it is read there as well.
Bytes withEXIFIdentifier(const Bytes& tiffData) { return concat({{'E', 'x', 'i', 'f', 0, 0}, tiffData}); }

// The orientation-only EXIF block, written out byte for byte.
Bytes orientationBlock(tiff::Order order, std::uint8_t v) {
    // Both forms are 26 bytes: an 8-byte header, a 2-byte entry count, one 12-byte entry and a
    // 4-byte next-directory offset of zero. The SHORT value sits at the front of its 4-byte field,
    // so big-endian stores 00 v 00 00.
    if (order == tiff::Order::Big)
        return {0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00,
                0x03, 0x00, 0x00, 0x00, 0x01, 0x00, v,    0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The same layout with each number reversed: the value field reads v 00 00 00.
    return {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03,
            0x00, 0x01, 0x00, 0x00, 0x00, v,    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// The constructor lets a row leave out its last fields; the defaults mean that no orientation was
// kept, no profile stayed and nothing further was removed.
struct Case {
    Case(const char* name_, Bytes input_, CleanOptions options_, Bytes expected_, int orientation_ = 0,
         bool iccKept_ = false, std::vector<std::string> alsoRemoved_ = {})
        : name(name_), input(std::move(input_)), options(options_), expected(std::move(expected_)),
          orientation(orientation_), iccKept(iccKept_), alsoRemoved(std::move(alsoRemoved_)) {}

    const char* name;
    Bytes input;
    CleanOptions options;
    // The whole output file. Its length is also compared with the OutputBytes of the report.
    Bytes expected;
    int orientation;                       // the orientation the report says was kept
    bool iccKept;                          // whether the report says an ICC profile stayed
    std::vector<std::string> alsoRemoved;  // thorough only
};

// Runs each case: the exact output, the option report, and a second
// cleaning with the same options that changes nothing.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        CleanResult r = Clean(Context::Background(), c.input, c.options);
        // An error ends the whole table, since the checks below need a result. A failed EXPECT
        // lets the remaining cases run.
        ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
        EXPECT_EQ(r.output, c.expected) << c.name;
        EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(c.expected.size())) << c.name;
        // Kept is present only when an option was set, and it has to be checked before the lines
        // below look into it.
        ASSERT_TRUE(r.report.Kept) << c.name;
        EXPECT_EQ(r.report.Kept->Options, c.options) << c.name;
        EXPECT_EQ(r.report.Kept->Orientation, c.orientation) << c.name;
        EXPECT_EQ(r.report.Kept->ICCKept, c.iccKept) << c.name;
        // Compared as a list, so the order of the kinds counts, not only which ones are there.
        EXPECT_EQ(r.report.Kept->AlsoRemoved, c.alsoRemoved) << c.name;

        // Feeds the output back in, so an orientation block written by the first cleaning must be
        // read and written again to the same bytes.
        CleanResult again = Clean(Context::Background(), r.output, c.options);
        ASSERT_FALSE(again.error) << c.name << ": " << again.error.message();
        EXPECT_EQ(again.output, r.output) << c.name << ": a second cleaning changed the output";
    }
}

TEST(CleanOptions, DefaultOptionsCleanAsBeforeAndReportNoExtras) {
    using namespace jpeg;
    const Bytes in = file({segment(APP1, withEXIFIdentifier(cameraTIFF(tiff::Order::Big, 6)))});
    CleanResult plain = Clean(Context::Background(), in);
    CleanResult none = Clean(Context::Background(), in, CleanOptions{});
    ASSERT_FALSE(plain.error);
    EXPECT_EQ(none.output, plain.output);
    EXPECT_EQ(none.report, plain.report);
    // Passing default options explicitly counts as passing none: the report has no Kept part.
    EXPECT_FALSE(none.report.Kept);
}

// ---- JPEG ----------------------------------------------------------------------------

TEST(CleanOptions, JPEG) {
    using namespace jpeg;
    const Bytes exifLE = segment(APP1, withEXIFIdentifier(cameraTIFF(tiff::Order::Little, 6)));
    const Bytes exifBE = segment(APP1, withEXIFIdentifier(cameraTIFF(tiff::Order::Big, 8)));
    // The segment expected in place of the full EXIF: same marker and identifier, and the byte
    // order of the source.
    auto orientationAPP1 = [](tiff::Order order, std::uint8_t v) {
        return segment(APP1, withEXIFIdentifier(orientationBlock(order, v)));
    };
    const Bytes icc = segment(APP2, iccPayload());
    const Bytes jfif = segment(APP0, jfifPayload());
    // A JFIF header with a 1x1 RGB thumbnail, and the same header emptied.
    Bytes jfifThumbPayload = jfifPayload();
    // Bytes 12 and 13 are the thumbnail's width and height, after 5 bytes of identifier, 2 of
    // version, 1 of units and 4 of density. One RGB pixel then needs the three bytes appended
    // below.
    jfifThumbPayload[12] = 1;
    jfifThumbPayload[13] = 1;
    jfifThumbPayload.insert(jfifThumbPayload.end(), {0x10, 0x20, 0x30});
    const Bytes jfifThumb = segment(APP0, jfifThumbPayload);
    // These payloads contain NUL bytes, so the length is given explicitly; a plain literal would
    // end at the first NUL. Here it is 4 + 1 + 1 + 9 = 15.
    const Bytes jfxx = segment(APP0, bytes(std::string_view("JFXX\0\x10thumbnail", 15)));
    // Stays even in thorough cleaning, because decoders take the colour transform from this
    // segment.
    const Bytes adobe = segment(APP14, bytes(std::string_view("Adobe\0\x64\0\0\0\0\x01", 12)));
    const Bytes mpf = segment(APP2, bytes(std::string_view("MPF\0index", 9)));
    const Bytes ducky = segment(APP12, bytes("Ducky copyright"));
    // Holds no manifest, yet thorough cleaning takes it out too.
    const Bytes app11 = segment(APP11, bytes("JPnot a manifest"));
    const Bytes comment = segment(COM, bytes("taken at home"));
    const Bytes tables = concat({dqt(), sof0(), dht()});
    const Bytes scan2 = concat({sos(), scanData()});
    // Two scans, so that a row can put segments between them, and a place for bytes after EOI. The
    // order is SOI, header, tables, first scan, between, second scan, EOI, trailer.
    auto image = [&](const std::vector<Bytes>& header, const Bytes& between, const Bytes& trailer) {
        return concat({soi(), concat(header), tables, sos(), scanData(), between, scan2, eoi(), trailer});
    };

    // Orientation 1 is already upright and 9 is outside the range 1 to 8, so neither leaves a
    // block and the report says 0. In the thorough row the JFIF header stays but loses its
    // thumbnail, and the DHT between the scans stays because a later scan may need its tables. The
    // comment, EXIF and ICC segments taken out there are not named in the list of further kinds.
    check({
        {"orientation, little-endian, where the EXIF stood", image({jfif, exifLE, icc}, {}, {}), Orientation,
         image({jfif, orientationAPP1(tiff::Order::Little, 6), icc}, {}, {}), 6, true},
        {"orientation, big-endian", image({exifBE, comment}, {}, {}), Orientation,
         image({orientationAPP1(tiff::Order::Big, 8)}, {}, {}), 8},
        {"orientation 1 writes nothing", image({segment(APP1, withEXIFIdentifier(cameraTIFF(tiff::Order::Big, 1)))}, {}, {}),
         Orientation, image({}, {}, {})},
        {"orientation 9 writes nothing", image({segment(APP1, withEXIFIdentifier(cameraTIFF(tiff::Order::Big, 9)))}, {}, {}),
         Orientation, image({}, {}, {})},
        {"no orientation tag", image({segment(APP1, withEXIFIdentifier(cameraTIFF(tiff::Order::Big, 0)))}, {}, {}),
         Orientation, image({}, {}, {})},
        {"no EXIF at all", image({jfif}, {}, {}), Orientation, image({jfif}, {}, {})},
        {"keep ICC: JPEG keeps it anyway", image({exifLE, icc}, {}, {}), ICC, image({icc}, {}, {}), 0, true},
        {"thorough", image({jfifThumb, jfxx, exifLE, icc, mpf, ducky, app11, adobe, comment},
                           concat({dht(), comment, segment(APP1, exifPayload()), mpf}), bytes("trailer")),
         Thorough, image({segment(APP0, jfifPayload()), adobe}, dht(), {}), 0, false,
         {"thumbnail", "vendor", "trailing data"}},
        {"thorough keeping ICC", image({jfif, exifLE, icc, comment}, {}, {}), ThoroughICC, image({jfif, icc}, {}, {}), 0,
         true},
        {"thorough keeping orientation", image({jfif, exifBE, ducky}, {}, {}), ThoroughOrientation,
         image({jfif, orientationAPP1(tiff::Order::Big, 8)}, {}, {}), 8, false, {"vendor"}},
    });
}

TEST(CleanOptions, ThoroughJPEGReportsTheKindsItAlsoRemoved) {
    using namespace jpeg;
    // One segment of each kind ahead of an otherwise bare image, so the expected output is that
    // image alone.
    const Bytes in = concat({soi(), segment(APP1, extendedXMPPayload()), segment(APP2, iccPayload()),
                             segment(APP11, jumbf::manifestStore()), dqt(), sof0(), dht(), sos(), scanData(), eoi()});
    CleanResult r = Clean(Context::Background(), in, Thorough);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.output, concat({soi(), dqt(), sof0(), dht(), sos(), scanData(), eoi()}));
    // The profile and the manifest have flags of their own in Removed, so only the extended XMP is
    // listed under AlsoRemoved.
    EXPECT_TRUE(r.report.Removed.ICCP);
    EXPECT_TRUE(r.report.Removed.C2PA);
    ASSERT_TRUE(r.report.Kept);
    EXPECT_EQ(r.report.Kept->AlsoRemoved, std::vector<std::string>{"extended XMP"});
}

// Taking a segment between scans out joins the bytes on either side. Where
// those before it end in 0xFF (the scan header's last byte, in a hostile
// file) or in a marker whose length was out of bounds, the join would read
// as a new marker: a comment, or an early end. Such a segment stays, said.
TEST(CleanOptions, ThoroughJPEGKeepsASegmentBetweenScansWhoseRemovalWouldMakeAMarker) {
    using namespace jpeg;
    const Bytes head = concat({soi(), dqt(), sof0(), dht()});
    const Bytes between = segment(COM, bytes("between scans"));
    // In the first case FF FE is followed by the segment's own FF FE, read as a length of 65534,
    // which runs past the end. With the segment gone, 00 04 would follow and make a valid comment
    // that swallows 11 22. In the second, the length changes from 00 FF to 00 04. In the third,
    // the header's last FF would meet D9 and read as EOI.
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"a marker whose length ran out, just before",
         concat({head, sos(), scanData(), {0xFF, 0xFE}, between, {0x00, 0x04, 0x11, 0x22}, sos(), scanData(), eoi()})},
        {"a marker whose length ran out, one byte before",
         concat({head, sos(), scanData(), {0xFF, 0xFE, 0x00}, between, {0x04, 0x11, 0x22}, sos(), scanData(), eoi()})},
        {"a scan header ending in 0xFF",
         concat({head, segment(SOS, Bytes{0x01, 0x01, 0x00, 0x00, 0x3F, 0xFF}), between, {0xD9, 0x11}, scanData(), eoi()})},
    };
    for (const auto& c : cases) {
        const CleanResult r = Clean(Context::Background(), c.input, Thorough);
        ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
        // Nothing else in these inputs is removable, so keeping the segment means the output
        // equals the input.
        EXPECT_EQ(r.output, c.input) << c.name;
        EXPECT_FALSE(r.report.Removed.Comments) << c.name;
        EXPECT_EQ(r.report.NotRemoved,
                  std::vector<std::string>{"a segment between scans (comment) kept: it follows damaged image data, "
                                           "which taking it out would alter"})
            << c.name;
        const CleanResult again = Clean(Context::Background(), r.output, Thorough);
        ASSERT_FALSE(again.error) << c.name << ": " << again.error.message();
        EXPECT_EQ(again.output, r.output) << c.name;
    }
    // Between two segments taken out, what stands before the first decides.
    const Bytes two = concat({head, sos(), scanData(), between, between, sos(), scanData(), eoi()});
    const CleanResult r = Clean(Context::Background(), two, Thorough);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.output, concat({head, sos(), scanData(), sos(), scanData(), eoi()}));
    EXPECT_TRUE(r.report.NotRemoved.empty());
}

// ---- PNG -----------------------------------------------------------------------------

TEST(CleanOptions, PNG) {
    using namespace png;
    const Bytes idat = idatGray(1, 1, 0x80);
    const Bytes exifLE = chunk("eXIf", cameraTIFF(tiff::Order::Little, 3));
    const Bytes exifBE = chunk("eXIf", cameraTIFF(tiff::Order::Big, 5));
    const Bytes exifPrefixed = chunk("eXIf", withEXIFIdentifier(cameraTIFF(tiff::Order::Big, 7)));
    // The expected chunk has no identifier in front, even where the source eXIf had one.
    auto orientation = [](tiff::Order order, std::uint8_t v) { return chunk("eXIf", orientationBlock(order, v)); };
    const Bytes icc = iccp();
    const Bytes priv = chunk("prIv", bytes("private"));
    // The next lines cover different fates under thorough cleaning: iDOT, hIST and prIv go, each
    // reported under its own kind, while tRNS stays because it affects how the image looks.
    const Bytes idot = chunk("iDOT", Bytes(28, 0));
    const Bytes hist = chunk("hIST", {0, 1});
    const Bytes trns = chunk("tRNS", {0, 0});
    const Bytes actl = chunk("acTL", Bytes(8, 0));

    // An eXIf found after IDAT is written ahead of it, while one that stood earlier keeps its
    // place. In the thorough row the text chunk goes as well, but like the ICC profile it is not
    // named among the further kinds.
    check({
        {"orientation where the eXIf stood", file({ihdr(), exifLE, srgb(), idat, iend()}), Orientation,
         file({ihdr(), orientation(tiff::Order::Little, 3), srgb(), idat, iend()}), 3},
        {"orientation ahead of IDAT when eXIf follows it", file({ihdr(), idat, exifBE, text("a", "b"), iend()}),
         Orientation, file({ihdr(), orientation(tiff::Order::Big, 5), idat, iend()}), 5},
        {"eXIf with the JPEG identifier", file({ihdr(), exifPrefixed, idat, iend()}), Orientation,
         file({ihdr(), orientation(tiff::Order::Big, 7), idat, iend()}), 7},
        {"keep ICC", file({ihdr(), icc, exifLE, idat, timestamp(), iend()}), ICC, file({ihdr(), icc, idat, iend()}), 0,
         true},
        {"thorough drops every chunk off the render list, wherever it stands",
         file({ihdr(), srgb(), icc, idot, hist, trns, phys(), idat, priv, text("Author", "me"), iend()}), Thorough,
         file({ihdr(), srgb(), trns, phys(), idat, iend()}), 0, false, {"vendor", "auxiliary", "unknown"}},
        {"thorough keeps animation chunks and, asked, ICC", file({ihdr(), actl, icc, idat, priv, iend()}), ThoroughICC,
         file({ihdr(), actl, icc, idat, iend()}), 0, true, {"unknown"}},
        {"thorough keeping orientation", file({ihdr(), exifBE, idat, priv, iend()}), ThoroughOrientation,
         file({ihdr(), orientation(tiff::Order::Big, 5), idat, iend()}), 5, false, {"unknown"}},
    });
}

// ---- WebP ----------------------------------------------------------------------------

TEST(CleanOptions, WebP) {
    using webp::chunk;
    const Bytes image = webp::vp8lSolid(4, 3, 0xff336699);
    const Bytes vp8l = chunk("VP8L", image);
    // One EXIF chunk holds bare TIFF data and the other has the JPEG identifier in front. Both
    // lead to the same bare form in the output.
    const Bytes exifBE = chunk("EXIF", cameraTIFF(tiff::Order::Big, 6));
    const Bytes exifLE = chunk("EXIF", withEXIFIdentifier(cameraTIFF(tiff::Order::Little, 2)));
    auto orientation = [](tiff::Order order, std::uint8_t v) { return chunk("EXIF", orientationBlock(order, v)); };
    // Chunk names are four characters, so the space after XMP is part of the name.
    const Bytes xmp = chunk("XMP ", webp::bytes("<x:xmpmeta/>"));
    const Bytes iccp = chunk("ICCP", Bytes(20, 7));
    const Bytes c2pa = chunk("C2PA", Bytes(9, 1));
    const Bytes inam = chunk("INAM", webp::bytes("title"));
    const Bytes unknown = chunk("PSAI", Bytes(5, 2));
    using webp::FlagEXIF, webp::FlagICC, webp::FlagXMP, webp::FlagAnimation;
    const Bytes anim = chunk("ANIM", Bytes(6, 0));
    const Bytes frameHeader(16, 0);
    // The unknown chunk sits inside the frame. The cleaned frame must equal the one below, so the
    // frame's contents are filtered and its size rewritten.
    const Bytes frameWithJunk = chunk("ANMF", concat({frameHeader, vp8l, unknown}));
    const Bytes frame = chunk("ANMF", concat({frameHeader, vp8l}));

    // The VP8X flags must match the chunks that remain, so a bit is cleared together with its
    // chunk. A kept orientation goes right after the image data, even when the EXIF stood before
    // it. A file without VP8X has no flag to announce EXIF, so nothing is kept. In the thorough
    // row the unknown kind is met twice, in a frame and at the top level, but listed once.
    check({
        {"orientation after the image data, big-endian, EXIF bit set",
         webp::file({webp::vp8x(FlagEXIF | FlagXMP, 4, 3), vp8l, exifBE, xmp}), Orientation,
         webp::file({webp::vp8x(FlagEXIF, 4, 3), vp8l, orientation(tiff::Order::Big, 6)}), 6},
        {"orientation from an EXIF ahead of the image, little-endian",
         webp::file({webp::vp8x(FlagEXIF | FlagICC, 4, 3), iccp, exifLE, vp8l, inam}), Orientation,
         webp::file({webp::vp8x(FlagEXIF, 4, 3), vp8l, orientation(tiff::Order::Little, 2), inam}), 2},
        {"a simple file cannot carry EXIF", webp::file({vp8l, exifBE}), Orientation, webp::file({vp8l})},
        {"keep ICC keeps the chunk and its flag", webp::file({webp::vp8x(FlagICC | FlagEXIF, 4, 3), iccp, vp8l, exifBE}),
         ICC, webp::file({webp::vp8x(FlagICC, 4, 3), iccp, vp8l}), 0, true},
        {"thorough", webp::file({webp::vp8x(FlagICC | FlagXMP | FlagAnimation, 4, 3), iccp, anim, frameWithJunk, frame,
                                 xmp, c2pa, inam, unknown}),
         Thorough, webp::file({webp::vp8x(FlagAnimation, 4, 3), anim, frame, frame}), 0, false, {"unknown", "text"}},
        {"thorough keeping ICC", webp::file({webp::vp8x(FlagICC, 4, 3), iccp, vp8l, unknown}), ThoroughICC,
         webp::file({webp::vp8x(FlagICC, 4, 3), iccp, vp8l}), 0, true, {"unknown"}},
    });
}

TEST(CleanOptions, ThoroughWebPDropsBytesPastTheRIFFSize) {
    const Bytes vp8l = webp::chunk("VP8L", webp::vp8lSolid(4, 3, 0xff336699));
    const Bytes clean = webp::file({vp8l});
    // The RIFF size was written for the clean file alone, so this chunk lies wholly past it: 8
    // bytes of header and 4 of data.
    const Bytes in = concat({clean, webp::chunk("JUNK", Bytes(4, 0))});
    CleanResult r = Clean(Context::Background(), in, Thorough);
    ASSERT_FALSE(r.error) << r.error.message();
    // The result is the file as it was before the chunk was appended, so its RIFF size needs no
    // change.
    EXPECT_EQ(r.output, clean);
    ASSERT_TRUE(r.report.Kept);
    EXPECT_EQ(r.report.Kept->AlsoRemoved, std::vector<std::string>{"trailing data"});
    // The default cleaning walks on and keeps them, as it always has.
    EXPECT_EQ(Clean(Context::Background(), in).output.size(), in.size());
}

}  // namespace
}  // namespace quorlix
