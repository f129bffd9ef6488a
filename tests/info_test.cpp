/*
 * Hand-built WebP and JPEG inputs go through quick inspection, detailed inspection and cleaning,
 * and the results are held against each other. A table row supplies the bytes, made by the
 * builders, together with the flags, counts or error text expected for them. The two inspections
 * normally have to report the same facts; JPEG rows carry separate quick and detailed flags
 * because the two differ for APP2 and APP3. An input that inspection refuses must be refused by
 * cleaning in the same words. The later JPEG tests cover what detailed inspection adds, the
 * decoded EXIF, XMP and IPTC payloads, and the C2PA flag.
 */
#include <gtest/gtest.h>

#include "info_checks.hpp"
#include "engine/internal.hpp"
#include "jpeg_builder.hpp"
#include "jumbf_builder.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

using namespace std::string_view_literals;

// ---- WebP ---------------------------------------------------------------------

TEST(WebPInfo, CountsTheThreeMetadataChunks) {
    using webp::bytes;
    using webp::chunk;
    const Bytes image = webp::vp8lSolid(2, 2, 0xff000000);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        bool exif, xmp, icc;
        // Counts chunks, not kinds: two EXIF chunks give 2 although they set a single flag.
        std::int64_t count;
    };
    // The look-alike row shows that a chunk name must match in all four bytes, case and trailing
    // space included. The explicit length 4 keeps the zero in "XMP\0", which a plain C string
    // would lose.
    const std::vector<Case> cases = {
        {"header only", {}, false, false, false, 0},
        {"image only", {image}, false, false, false, 0},
        {"all three", {chunk("ICCP", bytes("p")), image, chunk("EXIF", bytes("e")), chunk("XMP ", bytes("x"))}, true,
         true, true, 3},
        {"two EXIF", {image, chunk("EXIF", {}), chunk("EXIF", {})}, true, false, false, 2},
        {"look-alikes", {image, chunk("exif", {}), chunk(std::string_view("XMP\0", 4), {}), chunk("ICC ", {})}, false,
         false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = webp::file(c.chunks);
        InfoResult quick = infoWebP(Context::Background(), in);
        ASSERT_FALSE(quick.error) << quick.error.message();
        // Fields not set here stay at their defaults, and the comparison is made on the Info
        // object as a whole.
        Info expected{"webp", static_cast<std::int64_t>(in.size())};
        expected.HasEXIF = c.exif;
        expected.HasXMP = c.xmp;
        expected.HasICCP = c.icc;
        expected.WebPChunks = c.count;
        EXPECT_EQ(quick.info, expected);
        expectSameFacts(quick, infoWebPDetailed(Context::Background(), in));

        // Inspection and cleaning agree on what there is to remove.
        CleanResult clean = cleanWebP(Context::Background(), in);
        ASSERT_FALSE(clean.error);
        EXPECT_EQ(clean.report.Removed.WebPMetadataChunks, c.count);
        EXPECT_EQ(clean.report.Removed.EXIF, c.exif);
        EXPECT_EQ(clean.report.Removed.XMP, c.xmp);
        EXPECT_EQ(clean.report.Removed.ICCP, c.icc);
    }
}

TEST(WebPInfo, RefusesWhatCleaningRefuses) {
    // The sv suffix takes all 12 bytes of the literal; read as a C string it would end at the
    // first zero of the size field.
    const Bytes header = webp::bytes("RIFF\0\0\0\0WEBP"sv);
    struct Case {
        Bytes in;
        const char* message;
    };
    Bytes stray = webp::file({webp::vp8lSolid(2, 2, 0xff000000)});
    // A chunk header takes 8 bytes, four of name and four of size, so three bytes after the last
    // chunk cannot hold one.
    stray.insert(stray.end(), {1, 2, 3});
    Bytes noPad = header;
    // RIFF pads chunks to an even length. This one announces 1 byte, so 2 must follow its header,
    // and the input ends after the first.
    for (std::uint8_t b : webp::chunkHeader("ZZZZ", 1)) noPad.push_back(b);
    noPad.push_back('a');
    const std::vector<Case> cases = {
        {stray, "malformed image: truncated WebP chunk header"},
        {noPad, "malformed image: invalid WebP chunk length"},
    };
    for (const auto& c : cases) {
        InfoResult quick = infoWebP(Context::Background(), c.in);
        EXPECT_EQ(quick.error.message(), c.message);
        // A refused input leaves no partial facts behind: even the format and the input size stay
        // unset.
        EXPECT_EQ(quick.info, Info{});
        expectSameFacts(quick, infoWebPDetailed(Context::Background(), c.in));
        EXPECT_EQ(cleanWebP(Context::Background(), c.in).error.message(), c.message);
    }
}

// ---- JPEG ---------------------------------------------------------------------

// An EXIF payload whose IFD0 is empty, in the given byte order.
Bytes emptyEXIF(bool bigEndian) {
    // 20 bytes in both orders: 6 of identifier, 8 of TIFF header (byte order, 42, offset 8), 2 for
    // an entry count of zero and 4 for a next-directory offset of zero. The length is given
    // because the text contains zeros.
    Bytes p = jpeg::bytes(bigEndian ? std::string_view("Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0", 20)
                                     : std::string_view("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20));
    return p;
}

Bytes iptcPayload(std::string_view keyword) {
    Bytes p = jpeg::bytes("Photoshop 3.0");
    // After the closing zero of the signature comes one bare IPTC dataset, without an 8BIM block
    // around it: marker 0x1C, record 2, dataset 25 (0x19) and a two-byte length. The high length
    // byte is fixed at 0, so a keyword may have at most 255 bytes.
    p.insert(p.end(), {0, 0x1C, 0x02, 0x19, 0x00, static_cast<std::uint8_t>(keyword.size())});
    p.insert(p.end(), keyword.begin(), keyword.end());
    return p;
}

// The tables fill these by position, so the order of the members matters. {} stands for no flag
// set, and the defaulted comparison checks all four at once.
struct Flags {
    bool exif, xmp, iptc, comments;
    bool operator==(const Flags&) const = default;
};

TEST(JPEGInfo, ClassifiesSegmentsBeforeTheFirstScan) {
    using namespace jpeg;
    struct Case {
        const char* name;
        Bytes segment;
        Flags quick, detailed;
    };
    // APP13 and COM count by their marker code alone, which is why an empty APP13 still sets IPTC.
    // For APP1 to APP3 the payload decides: an ICC profile or extended XMP sets nothing.
    const std::vector<Case> cases = {
        {"APP1 EXIF", segment(APP1, exifPayload()), {true, false, false, false}, {true, false, false, false}},
        {"APP1 XMP", segment(APP1, xmpPayload()), {false, true, false, false}, {false, true, false, false}},
        // The quick report cannot tell EXIF from XMP outside APP1.
        {"APP2 EXIF", segment(APP2, exifPayload()), {true, true, false, false}, {true, false, false, false}},
        {"APP3 XMP", segment(APP3, xmpPayload()), {true, true, false, false}, {false, true, false, false}},
        {"APP1 extended XMP", segment(APP1, extendedXMPPayload()), {}, {}},
        {"APP2 ICC profile", segment(APP2, iccPayload()), {}, {}},
        {"APP0 JFIF", segment(APP0, jfifPayload()), {}, {}},
        {"APP13 of any content", segment(APP13, Bytes{}), {false, false, true, false}, {false, false, true, false}},
        {"COM", segment(COM, "hello"), {false, false, false, true}, {false, false, false, true}},
        {"APP11 without a manifest", segment(APP11, "JP\x00\x01"), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = file({segment(APP0, jfifPayload()), c.segment});
        InfoResult quick = infoJPEG(Context::Background(), in);
        DetailedInfoResult detailed = infoJPEGDetailed(Context::Background(), in);
        ASSERT_FALSE(quick.error) << quick.error.message();
        ASSERT_FALSE(detailed.error) << detailed.error.message();
        const Info& q = quick.info;
        const Info& d = detailed.info;
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the commas inside the braces.
        EXPECT_EQ((Flags{q.HasEXIF, q.HasXMP, q.HasIPTC, q.HasComments}), c.quick);
        EXPECT_EQ((Flags{d.HasEXIF, d.HasXMP, d.HasIPTC, d.HasComments}), c.detailed);
        for (const Info* info : {&q, &d}) {
            EXPECT_EQ(info->Format, "jpeg");
            EXPECT_EQ(info->InputBytes, static_cast<std::int64_t>(in.size()));
            // Holds for the ICC row as well: a JPEG profile leaves HasICCP false.
            EXPECT_FALSE(info->HasC2PA || info->HasICCP || info->PNGChunks || info->WebPChunks);
        }

        // For APP1, APP13 and COM, inspection and cleaning agree.
        if (c.segment[1] == APP1 || c.segment[1] == APP13 || c.segment[1] == COM) {
            // Byte 1 of a segment is its marker code, right after the FF. APP2 and APP3 rows stay
            // out because quick inspection may claim both EXIF and XMP there, while cleaning names
            // the one it found.
            CleanResult clean = cleanJPEG(Context::Background(), in);
            ASSERT_FALSE(clean.error);
            const Removed& r = clean.report.Removed;
            EXPECT_EQ((Flags{r.EXIF, r.XMP, r.IPTC, r.Comments}), c.quick);
        }

        // Segments after the first scan are never looked at.
        Bytes late = file({});
        // The last two bytes are the EOI, so the segment lands behind the SOS and its data but
        // still inside the image.
        late.insert(late.end() - 2, c.segment.begin(), c.segment.end());
        InfoResult after = infoJPEG(Context::Background(), late);
        ASSERT_FALSE(after.error);
        EXPECT_EQ((Flags{after.info.HasEXIF, after.info.HasXMP, after.info.HasIPTC, after.info.HasComments}), Flags{});
    }
}

TEST(JPEGInfo, LenientEnds) {
    using namespace jpeg;
    // The first two inputs are where inspection is more lenient than cleaning, which reports a
    // missing EOI for a header that just stops.
    const std::vector<Bytes> inputs = {
        soi(),                                                    // SOI alone
        concat({soi(), segment(COM, "x")}),                       // ends after a segment
        concat({soi(), segment(COM, "x"), eoi(), bytes("junk")}),  // trailing bytes never read
    };
    for (const Bytes& in : inputs) {
        InfoResult r = infoJPEG(Context::Background(), in);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.info.Format, "jpeg");
        // SOI alone is two bytes long; the longer inputs each carry a comment.
        EXPECT_EQ(r.info.HasComments, in.size() > 2);
    }
}

TEST(JPEGInfo, Failures) {
    using namespace jpeg;
    struct Case {
        const char* name;
        Bytes in;
        const char* message;
    };
    Bytes noEOI = file({});
    // Cuts off the two EOI bytes. The scan then runs out between markers, while the FF added below
    // leaves it in the middle of one, and the two get different messages.
    noEOI.resize(noEOI.size() - 2);
    Bytes loneFF = noEOI;
    loneFF.push_back(0xFF);
    // A segment length counts its own two bytes, so 1 is impossible and 10 promises 8 bytes of
    // payload where "abc" gives 3. The number in the first message is an offset into the input: 2
    // is the byte right after SOI.
    const std::vector<Case> cases = {
        {"not a marker", concat({soi(), Bytes{0x00}}), "malformed image: expected marker at 2"},
        {"fill to the end", concat({soi(), Bytes{0xFF, 0xFF}}), "malformed image: truncated marker"},
        {"length cut", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00}, "malformed image: truncated segment length"},
        {"length 1", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01}, "malformed image: invalid segment length"},
        {"length past the end", concat({soi(), segmentHeader(APP1, 10), bytes("abc")}),
         "malformed image: invalid segment length"},
        {"scan without EOI", noEOI, "unexpected EOF"},
        {"scan ends in a lone FF", loneFF, "malformed image: truncated scan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InfoResult quick = infoJPEG(Context::Background(), c.in);
        DetailedInfoResult detailed = infoJPEGDetailed(Context::Background(), c.in);
        EXPECT_EQ(quick.error.message(), c.message);
        EXPECT_EQ(detailed.error.message(), c.message);
        EXPECT_EQ(quick.info, Info{});
        EXPECT_EQ(detailed.info, DetailedInfo{});
        // Cleaning refuses the same inputs with the same words.
        EXPECT_EQ(cleanJPEG(Context::Background(), c.in).error.message(), c.message);
    }
    // The file itself is valid, so the error can come from nothing but the canceled context.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(infoJPEG(ctx, file({})).error, ErrCanceled);
}

TEST(JPEGInfo, ScanSearchStartsWhereCleaningCopiesFrom) {
    using namespace jpeg;
    const struct {
        const char* name;
        Bytes sosHeader;
        Bytes after;
        const char* message;  // "" for success
    } cases[] = {
        // FF D9 inside the SOS header is no end, for either.
        {"FF D9 in the header, no EOI after", {0x01, 0x01, 0xFF, 0xD9, 0x3F, 0x00}, scanData(), "unexpected EOF"},
        {"FF D9 in the header, EOI after", {0x01, 0x01, 0xFF, 0xD9, 0x3F, 0x00}, concat({scanData(), eoi()}), ""},
        // A would-be segment in the header must not carry the search past
        // the EOI that cleaning finds.
        {"segment marker in the header", {0xFF, 0xE1, 0x0F, 0x0B, 0x3F, 0x00}, concat({scanData(), eoi()}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SOS is written as an ordinary segment, so its length field covers the six header bytes
        // and tells both functions where the scan data begins.
        const Bytes in = concat({soi(), dqt(), sof0(), dht(), segment(SOS, c.sosHeader), c.after});
        EXPECT_EQ(infoJPEG(Context::Background(), in).error.message(), c.message);
        EXPECT_EQ(cleanJPEG(Context::Background(), in).error.message(), c.message);
    }
}

TEST(JPEGInfo, DetailedKeepsTheLastPayloadThatDecodes) {
    using namespace jpeg;
    const Bytes little = emptyEXIF(false), big = emptyEXIF(true);
    // The identifier is intact, but XX is no TIFF byte order. The flag goes by the identifier and
    // is set; the decoder refuses the data. Thus HasEXIF can be true while EXIFData is empty.
    const Bytes broken = bytes(std::string_view("Exif\0\0XX\0\0\0\0\0\0", 14));
    struct Case {
        const char* name;
        std::vector<Bytes> segments;
        std::optional<ByteOrder> order;
    };
    const std::vector<Case> cases = {
        {"one", {segment(APP1, little)}, ByteOrder::LittleEndian},
        {"second wins", {segment(APP1, little), segment(APP1, big)}, ByteOrder::BigEndian},
        {"failing second leaves the first", {segment(APP1, big), segment(APP1, broken)}, ByteOrder::BigEndian},
        {"only a failing one", {segment(APP1, broken)}, std::nullopt},
        {"APP2 decodes too", {segment(APP2, big)}, ByteOrder::BigEndian},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetailedInfoResult r = infoJPEGDetailed(Context::Background(), file(c.segments));
        ASSERT_FALSE(r.error);
        EXPECT_TRUE(r.info.HasEXIF);
        // Asserted, not just expected, because the next step dereferences EXIFData whenever the
        // row names a byte order.
        ASSERT_EQ(r.info.EXIFData.has_value(), c.order.has_value());
        if (c.order) {
            EXPECT_EQ(r.info.EXIFData->ByteOrder, *c.order);
        }
    }

    // 35 bytes: 29 of signature with its zero, 4 of XML and 2 zeros of padding. The padding must
    // be gone from RawXML.
    Bytes xmpOnly = segment(APP1, bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0<a/>\0\0", 35)));
    DetailedInfoResult xmp = infoJPEGDetailed(Context::Background(), file({xmpOnly}));
    ASSERT_TRUE(xmp.info.XMPData);
    EXPECT_EQ(xmp.info.XMPData->RawXML, "<a/>");

    DetailedInfoResult iptc = infoJPEGDetailed(
        Context::Background(), file({segment(APP13, iptcPayload("first")), segment(APP13, iptcPayload("second"))}));
    ASSERT_TRUE(iptc.info.IPTCData);
    // Records are keyed by record and dataset together: 537 is 2 * 256 + 25, the two bytes that
    // iptcPayload writes. A single value under the key shows the second segment replaced the
    // first.
    ASSERT_EQ(iptc.info.IPTCData->Records.count(537), 1u);
    EXPECT_EQ(iptc.info.IPTCData->Records.at(537).at(0).Value, "second");

    // The quick walk decodes nothing and never attaches records.
    InfoResult quick = infoJPEG(Context::Background(), file({segment(APP1, little), xmpOnly}));
    EXPECT_TRUE(quick.info.HasEXIF && quick.info.HasXMP);
}

TEST(JPEGInfo, C2PAComesFromTheManifestDetector) {
    using namespace jpeg;
    std::vector<Bytes> segments;
    // Each packet of the manifest store travels in an APP11 segment of its own, in order.
    for (const Bytes& p : jumbf::packets(jumbf::manifestStore())) segments.push_back(segment(APP11, p));
    InfoResult r = infoJPEG(Context::Background(), file(segments));
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.info.HasC2PA);
    EXPECT_TRUE(cleanJPEG(Context::Background(), file(segments)).report.Removed.C2PA);
}

}  // namespace
}  // namespace quorlix
