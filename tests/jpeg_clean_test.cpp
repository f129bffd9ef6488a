// JPEG cleaning: which segments go, how fill bytes and the scan are copied,
// every failure of the marker grammar, and the C2PA rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "formats/images/jpeg.hpp"
#include "quorlix/findings.hpp"
#include "engine/internal.hpp"
#include "jpeg_builder.hpp"
#include "jumbf_builder.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

using jpeg::Bytes;
using jpeg::concat;
using jpeg::segment;

// Runs the JPEG cleaner directly, without options; tests that need options call Clean instead.
CleanResult clean(const Bytes& input) { return cleanJPEG(Context::Background(), input); }

// A manifest store wrapped in APP11 segments, ready to be placed in a header. The piece size
// decides how finely the store is split: a later test passes 120 to get several packets. It has to
// stay below what a segment can hold, which is 65533 bytes of payload.
Bytes c2paSegments(std::size_t piece = 65000) {
    Bytes out;
    for (const Bytes& p : jumbf::packets(jumbf::manifestStore(), 1, piece)) jumbf::append(out, segment(jpeg::APP11, p));
    return out;
}

// The closing {} leaves the last member empty, so a report compared with this one must not have
// anything there either.
Report jpegReport(std::size_t in, std::size_t out, Removed removed) {
    return {"jpeg", static_cast<std::int64_t>(in), static_cast<std::int64_t>(out), removed, {}};
}

// ---- what is dropped ----------------------------------------------------------

struct SegmentCase {
    const char* name;
    Bytes segment;
    // Whether the segment is missing from the output. A kept segment goes with an empty Removed,
    // so nothing may be reported that was not dropped.
    bool dropped;
    Removed removed;
};

TEST(JPEGClean, DropTable) {
    using namespace jpeg;
    // Both identifiers are built with explicit lengths because their zeros are part of the match:
    // the rows below cut one byte off and expect the segment to stay.
    const Bytes exifId = bytes(std::string_view("Exif\0\0", 6));
    const Bytes xmpSig = bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
    // A well-formed JUMBF box that holds JSON and no C2PA manifest. It shows that APP11 is not
    // dropped for its code or its packet format.
    const Bytes jumbfOther = jumbf::packets(jumbf::superbox("json", "hdr", {jumbf::box("json", jumbf::bytes("{}"))}))[0];
    // Three rules are at work. APP1 to APP3 go when the payload opens with the EXIF or XMP
    // identifier, even with nothing behind it. APP13 and COM go by code, even when empty. Other
    // codes stay whatever they contain, so an EXIF payload in APP4 or APP15 survives. The last row
    // pins down that FF 00 in the header is read as a segment with a length, although the same
    // bytes in a scan are stuffed data.
    const SegmentCase cases[] = {
        {"APP1 EXIF", segment(APP1, exifPayload()), true, {.EXIF = true}},
        {"APP1 EXIF identifier alone", segment(APP1, exifId), true, {.EXIF = true}},
        {"APP1 Exif with one zero", segment(APP1, bytes(std::string_view("Exif\0", 5))), false, {}},
        {"APP1 XMP", segment(APP1, xmpPayload()), true, {.XMP = true}},
        {"APP1 XMP signature alone", segment(APP1, xmpSig), true, {.XMP = true}},
        {"APP1 XMP signature without its zero", segment(APP1, Bytes(xmpSig.begin(), xmpSig.end() - 1)), false, {}},
        {"APP1 extended XMP", segment(APP1, extendedXMPPayload()), false, {}},
        {"APP1 empty", segment(APP1, Bytes{}), false, {}},
        {"APP2 EXIF", segment(APP2, exifPayload()), true, {.EXIF = true}},
        {"APP2 XMP", segment(APP2, xmpPayload()), true, {.XMP = true}},
        {"APP2 ICC profile", segment(APP2, iccPayload()), false, {}},
        {"APP3 EXIF", segment(APP3, exifPayload()), true, {.EXIF = true}},
        {"APP3 XMP", segment(APP3, xmpPayload()), true, {.XMP = true}},
        {"APP4 EXIF", segment(0xE4, exifPayload()), false, {}},
        {"APP13 Photoshop", segment(APP13, bytes("Photoshop 3.0\0008BIM")), true, {.IPTC = true}},
        {"APP13 empty", segment(APP13, Bytes{}), true, {.IPTC = true}},
        {"COM", segment(COM, bytes("made with care")), true, {.Comments = true}},
        {"COM empty", segment(COM, Bytes{}), true, {.Comments = true}},
        {"APP11 without a manifest", segment(APP11, jumbfOther), false, {}},
        {"APP0 JFIF", segment(APP0, jfifPayload()), false, {}},
        {"APP12 Ducky", segment(APP12, bytes("Ducky\0\x01")), false, {}},
        {"APP14 Adobe", segment(APP14, bytes("Adobe\0\x64\0\0\0\0\x01")), false, {}},
        {"APP15", segment(0xEF, exifPayload()), false, {}},
        {"DRI", segment(0xDD, Bytes{0x00, 0x10}), false, {}},
        {"code 0x00 as a segment", segment(0x00, Bytes{}), false, {}},
    };
    for (const SegmentCase& c : cases) {
        const Bytes input = file({segment(APP0, jfifPayload()), c.segment});
        // When the row is not dropped the output must equal the input byte for byte, so a segment
        // that is rewritten or moved fails too.
        const Bytes expected = c.dropped ? file({segment(APP0, jfifPayload())}) : input;
        CleanResult r = clean(input);
        ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
        EXPECT_EQ(r.output, expected) << c.name;
        EXPECT_EQ(r.report, jpegReport(input.size(), expected.size(), c.removed)) << c.name;
    }
}

TEST(JPEGClean, TypicalCameraFileKeepsImageSegmentsInOrder) {
    using namespace jpeg;
    const Bytes app0 = segment(APP0, jfifPayload()), icc = segment(APP2, iccPayload());
    const Bytes image = concat({dqt(), sof0(), dht(), sos(), scanData(), eoi()});
    // Ends in 100 bytes behind the EOI, which disappear without setting a flag in the report.
    const Bytes input = concat({soi(), app0, segment(APP1, exifPayload()), segment(APP1, xmpPayload()), icc,
                                segment(APP13, bytes("Photoshop 3.0")), segment(COM, bytes("hi")), image,
                                Bytes(100, 0xAB)});
    // The ICC profile shares its neighbours' APP range but is needed to show the colours
    // correctly, so it remains, in its old place after APP0.
    const Bytes expected = concat({soi(), app0, icc, image});
    CleanResult r = clean(input);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(r.report,
              jpegReport(input.size(), expected.size(), {.EXIF = true, .XMP = true, .IPTC = true, .Comments = true}));

    // The verification pass: the output cleans again to itself, with nothing left to remove.
    CleanResult again = clean(r.output);
    // An output that failed or changed on a second pass would mean the first pass left metadata in
    // or broke the marker structure.
    ASSERT_FALSE(again.error) << again.error.message();
    EXPECT_EQ(again.output, expected);
    EXPECT_EQ(again.report.Removed, Removed{});
}

struct WalkCase {
    const char* name;
    Bytes input;
    // The exact output. The expected report sizes are taken from its length, so rows carry no
    // numbers of their own.
    Bytes expected;
};

TEST(JPEGClean, HeaderWalkCopiesMarkersWithTheirFillBytes) {
    using namespace jpeg;
    const Bytes app0 = segment(APP0, jfifPayload());
    const Bytes image = concat({sos(), scanData(), eoi()});
    // Fill bytes belong to the marker they precede: they are copied with a kept segment and vanish
    // with a dropped one. The standalone markers have no length field, and reading one would
    // swallow the segment that follows. An EOI in the header already ends the image, so the APP0
    // placed after it counts as trailing data.
    const WalkCase cases[] = {
        {"SOI and EOI alone", concat({soi(), eoi()}), concat({soi(), eoi()})},
        {"fill bytes before a kept segment", concat({soi(), withFill(2, app0), image}),
         concat({soi(), withFill(2, app0), image})},
        {"fill bytes vanish with a dropped segment", concat({soi(), withFill(3, segment(COM, bytes("x"))), app0, image}),
         concat({soi(), app0, image})},
        {"fill bytes before SOS", concat({soi(), app0, withFill(1, sos()), scanData(), eoi()}),
         concat({soi(), app0, withFill(1, sos()), scanData(), eoi()})},
        {"second SOI, TEM and RST markers", concat({soi(), soi(), withFill(1, marker(TEM)), marker(RST0 + 7), app0, image}),
         concat({soi(), soi(), withFill(1, marker(TEM)), marker(RST0 + 7), app0, image})},
        {"EOI before any SOS ends the output", concat({soi(), app0, segment(COM, bytes("x")), withFill(2, eoi()), app0}),
         concat({soi(), app0, withFill(2, eoi())})},
        {"segment ending at EOI's start", concat({soi(), segment(APP1, exifPayload()), eoi()}), concat({soi(), eoi()})},
    };
    for (const WalkCase& c : cases) {
        CleanResult r = clean(c.input);
        ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
        EXPECT_EQ(r.output, c.expected) << c.name;
        EXPECT_EQ(r.report.InputBytes, static_cast<std::int64_t>(c.input.size())) << c.name;
        EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(c.expected.size())) << c.name;
    }
}

// ---- the scan --------------------------------------------------------------------

TEST(JPEGClean, ScanIsCopiedWholeUpToItsEOI) {
    using namespace jpeg;
    // The dropped comment shifts everything behind it, so input and output offsets differ and a
    // mix-up of the two shows.
    const Bytes header = concat({soi(), segment(COM, bytes("dropped")), dqt(), sof0(), dht(), sos()});
    const Bytes kept = concat({soi(), dqt(), sof0(), dht(), sos()});
    // A thumbnail as cameras embed it: a JPEG of its own, ending in FF D9.
    const Bytes thumbnail = concat({soi(), dqt(), sof0(), dht(), sos(), scanData(), eoi()});
    // The thumbnail brings its own FF D9 into the payload. A search for the first FF D9 would end
    // the image there and lose the second scan.
    Bytes exifWithThumbnail = exifPayload();
    exifWithThumbnail.insert(exifWithThumbnail.end(), thumbnail.begin(), thumbnail.end());
    // Later scans of a progressive file, with what may stand between them.
    auto progressive = [&](const Bytes& between) { return concat({scanData(), between, sos(), scanData()}); };
    // The payload has FF D9 at its second byte, so skipping must go by the length field and not by
    // what the bytes look like.
    const Bytes dqtWithEOI = segment(DQT, Bytes{0x00, 0xFF, 0xD9, 0x01});
    // Inside the scan a segment is passed over by its length, so an FF D9 in its payload ends
    // nothing. That holds only if the length is possible: FF C4 00 09 followed by FF D9 claims
    // nine bytes where four remain, so it counts as data and the FF D9 is the EOI. Any run of FF
    // right before D9 belongs to the EOI and is kept.
    const struct {
        const char* name;
        Bytes scan;     // after the SOS segment, EOI included: all of it is kept
        Bytes trailer;  // dropped
    } cases[] = {
        {"stuffed zeros, restart markers and FF pairs", concat({scanData(), eoi()}), {}},
        {"tables and metadata between scans", concat({progressive(concat({dht(), segment(COM, bytes("between scans")),
                                                                           segment(APP1, exifPayload())})),
                                                      eoi()}),
         {}},
        {"EXIF with a thumbnail between scans", concat({progressive(segment(APP1, exifWithThumbnail)), eoi()}), {}},
        {"FF D9 inside a comment between scans", concat({progressive(segment(COM, Bytes{0xFF, 0xD9})), eoi()}), {}},
        {"FF D9 inside an APP13 between scans", concat({progressive(segment(APP13, Bytes{1, 0xFF, 0xD9, 2})), eoi()}),
         {}},
        {"FF D9 inside a DQT between scans", concat({progressive(dqtWithEOI), eoi()}), {}},
        {"segment after fill bytes", concat({progressive(withFill(2, segment(COM, Bytes{0xFF, 0xD9}))), eoi()}), {}},
        {"trailing data after EOI", concat({scanData(), eoi()}), concat({Bytes(100, 0xAB), eoi()})},
        {"one fill byte before EOI", Bytes{0x01, 0xFF, 0xFF, 0xD9}, Bytes{0x02, 0xFF, 0xD9}},
        {"two fill bytes before EOI", Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xD9}, Bytes{0x02}},
        {"three fill bytes before EOI", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xD9}, {}},
        // Damaged entropy data: stray marker bytes that begin no segment, or
        // would-be segments whose length cannot be, stay data.
        {"stray codes in the data", Bytes{0x01, 0xFF, 0x01, 0xFF, 0xD8, 0xFF, 0xC8, 0xFF, 0xF5, 0x02, 0xFF, 0xD9}, {}},
        {"segment length below 2", Bytes{0x01, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xD9}, {}},
        {"segment length 0 hides nothing", Bytes{0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xD9}, {}},
        {"segment length past the end", Bytes{0x01, 0xFF, 0xC4, 0x00, 0x09, 0xFF, 0xD9}, {}},
        {"empty scan", eoi(), {}},
    };
    // Entropy-coded data of n bytes holding only what is plain data to the
    // scan (stuffed zeros, restart markers), so that each case below lands
    // at every place in the blocks the scan passes over whole.
    auto plainData = [](std::size_t n) {
        Bytes data;
        for (std::size_t i = 0; i < n; ++i) {
            // The test on i + 1 leaves room for the second byte, so the data never ends in a lone
            // FF that would pair up with the first byte of the case behind it. For n = 4 the last
            // byte, at i = 3, is therefore 0x42.
            if (i % 7 == 3 && i + 1 < n) {
                data.push_back(0xFF);
                data.push_back(i % 2 ? 0x00 : static_cast<std::uint8_t>(0xD0 + i % 8));
                ++i;
            } else {
                data.push_back(0x42);
            }
        }
        return data;
    };
    for (const auto& c : cases) {
        // The lengths lie around multiples of 16, 32 and 64, so a case begins just before, on and
        // just after such a boundary.
        for (std::size_t lead : {0, 1, 15, 16, 17, 30, 31, 32, 33, 63, 64, 65, 100}) {
            SCOPED_TRACE(lead);
            // The lead is part of the expected output too: plain data has to be copied, not just
            // skipped.
            const Bytes scan = concat({plainData(lead), c.scan});
            const Bytes input = concat({header, scan, c.trailer});
            const Bytes expected = concat({kept, scan});
            CleanResult r = clean(input);
            ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
            EXPECT_EQ(r.output, expected) << c.name;
            // Only the comment in the header is reported. EXIF, APP13 and comments between scans
            // stay in the output and must not be claimed as removed.
            EXPECT_EQ(r.report, jpegReport(input.size(), expected.size(), {.Comments = true})) << c.name;
            // Inspection agrees about where the image ends.
            EXPECT_FALSE(infoJPEG(Context::Background(), input).error) << c.name;
        }
    }
}

// Entropy-coded data of n bytes holding only what is plain data to the scan
// (stuffed zeros and restart markers).
Bytes plainScanData(std::size_t n) {
    Bytes data;
    for (std::size_t i = 0; i < n; ++i) {
        // Every seventh position starts a pair: i = 3 is odd and gives FF 00, i = 10 gives FF D2,
        // i = 17 gives FF 00 again. The codes stay within D0 to D7, so no pair can be taken for a
        // segment or an EOI.
        if (i % 7 == 3 && i + 1 < n) {
            data.push_back(0xFF);
            data.push_back(i % 2 ? 0x00 : static_cast<std::uint8_t>(0xD0 + i % 8));
            ++i;
        } else {
            data.push_back(0x42);
        }
    }
    return data;
}

// CleanInto gives Clean's bytes, report or error, writes nothing past the
// buffer, and refuses a buffer one byte short with the size needed.
void expectIntoAsClean(const Bytes& input, const CleanOptions& options) {
    const Context ctx = Context::Background();
    const CleanResult want = Clean(ctx, input, options);
    // The size a caller is told to provide before the output is known. The first call below gets
    // exactly this much and must never report that it is too small.
    const std::size_t bound = CleanBound(input.size(), options);
    // 16 guard bytes lie behind the part handed over. They are real memory, so an overrun shows up
    // as a changed 0xEE and not as a crash.
    Bytes buffer(bound + 16, 0xEE);
    CleanIntoResult got = CleanInto(ctx, input, std::span(buffer).first(bound), options);
    // Checked before the results are looked at, so it covers failing inputs as well.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(bound), buffer.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
    // On an error the size must be 0, so that a caller does not take a partly written buffer for
    // output.
    if (want.error) {
        EXPECT_EQ(got.error.message(), want.error.message());
        EXPECT_EQ(got.size, 0u);
        return;
    }
    ASSERT_FALSE(got.error) << got.error.message();
    ASSERT_EQ(got.size, want.output.size());
    EXPECT_TRUE(std::equal(want.output.begin(), want.output.end(), buffer.begin()));
    EXPECT_EQ(got.report, want.report);

    // One byte less than needed. The subtraction relies on a successful output not being empty;
    // here it contains at least the markers of the header.
    const std::size_t room = want.output.size() - 1;
    // The first call filled the buffer with output, so the guard value has to be restored before
    // it can prove anything again.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    got = CleanInto(ctx, input, std::span(buffer).first(room), options);
    EXPECT_EQ(got.error, ErrOutputTooSmall);
    // With ErrOutputTooSmall, size has a second meaning: the room needed, not the bytes written. A
    // caller can allocate that much and call again.
    EXPECT_EQ(got.size, want.output.size());
    // Starts at room, so it includes the one byte that would have completed the output.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
}

// Cleaning into a caller's buffer copies the image data stride by stride as
// the scan passes over it. Whatever lands at the edge of a stride, the
// result is Clean's.
TEST(JPEGCleanInto, GivesWhatCleanGivesAtEveryStrideEdge) {
    using namespace jpeg;
    // Two segments are dropped before the scan, so the bytes are copied to a lower offset than the
    // one they are read from.
    const Bytes header =
        concat({soi(), segment(APP1, exifPayload()), segment(COM, bytes("dropped")), dqt(), sof0(), dht(), sos()});
    // Taken from the implementation, so the offsets below follow if the stride is changed.
    const std::size_t stride = JPEGScanStride;
    const struct {
        const char* name;
        Bytes event;  // placed in the data, which goes on afterwards
    } events[] = {
        {"comment between scans", concat({segment(COM, Bytes(9, 0xFF)), sos()})},
        {"EXIF between scans", concat({segment(APP1, exifPayload()), sos()})},
        {"tables between scans", concat({dht(), sos()})},
        {"fill before a segment", concat({withFill(3, segment(0xE5, bytes("vendor"))), sos()})},
        {"restart marker", {0xFF, 0xD3}},
        {"stray code", {0xFF, 0x01}},
        {"the end, with trailing data", concat({withFill(2, eoi()), Bytes(40, 0xAB)})},
    };
    // No expected output is written down: each set is compared with Clean under the same options,
    // so the options may change the result as long as both ways agree.
    const std::vector<CleanOptions> optionSets = {{}, {.KeepOrientation = true}, {.Thorough = true}};
    for (const auto& e : events) {
        // With at = stride - 1 the event's first byte is the last of the first stride, counted
        // from the end of the SOS segment, and its marker is split. The values around 2 * stride
        // do the same at a later edge, after a full stride has already been copied.
        for (std::size_t at : {stride - 3, stride - 2, stride - 1, stride, stride + 1, 2 * stride - 1, 2 * stride + 5}) {
            SCOPED_TRACE(std::string(e.name) + " at " + std::to_string(at));
            // Half a stride of data follows the event, so copying has to resume correctly after
            // it. Behind the event that is itself an EOI, all of this is trailing data.
            const Bytes input = concat({header, plainScanData(at), e.event, plainScanData(stride / 2), eoi()});
            for (const CleanOptions& options : optionSets) expectIntoAsClean(input, options);
        }
    }
    // In these rows the end of the scan is what moves. stride - 2 bytes and an EOI fill one stride
    // exactly; with stride - 1 bytes the FF is the last byte of a stride and D9 the first of the
    // next. The rows without an EOI compare the errors and the untouched guard bytes.
    const struct {
        const char* name;
        Bytes scan;  // all that follows the SOS segment
    } whole[] = {
        {"the end at the edge", concat({plainScanData(stride - 2), eoi()})},
        {"the end just past the edge", concat({plainScanData(stride - 1), eoi()})},
        {"strides without any FF", concat({Bytes(3 * stride + 1, 0x42), eoi()})},
        {"no end", plainScanData(2 * stride + 3)},
        {"an odd fill run at the end", concat({plainScanData(stride), Bytes{0xFF}})},
        // Past a few MiB the copy bypasses the caches, from aligned blocks:
        // stray codes put the walk off the alignment it had.
        {"a long scan", concat({plainScanData((std::size_t{3} << 20) + 5), {0xFF, 0x01}, plainScanData(100003),
                                {0xFF, 0x01}, plainScanData(stride + 7), withFill(3, eoi())})},
    };
    for (const auto& w : whole) {
        SCOPED_TRACE(w.name);
        for (const CleanOptions& options : optionSets) expectIntoAsClean(concat({header, w.scan}), options);
    }
}

TEST(JPEGScan, ReturnsViewAndEOIOffset) {
    const Bytes input{0xAA, 0xFF, 0x00, 0xBB, 0xFF, 0xD9, 0xCC};
    // Starting at 1, FF 00 is stuffed data and the EOI is the pair at 4 and 5. The view covers
    // offsets 1 to 3: it includes the stuffed zero and leaves the EOI out.
    JPEGScan scan = jpegScan(input, 1);
    ASSERT_FALSE(scan.error);
    EXPECT_EQ(scan.eoi, 4u);
    EXPECT_EQ(scan.data.data(), input.data() + 1);  // a view, not a copy
    EXPECT_EQ(scan.data.size(), 3u);

    // Only the byte 0xCC is left from offset 6, so no EOI can follow. The view and the offset fall
    // back to empty and 0.
    JPEGScan failed = jpegScan(input, 6);
    EXPECT_EQ(failed.error.message(), "unexpected EOF");
    EXPECT_TRUE(failed.data.empty());
    EXPECT_EQ(failed.eoi, 0u);
}

// ---- failures ---------------------------------------------------------------------

struct FailureCase {
    const char* name;
    Bytes input;
    const char* message;
};

TEST(JPEGClean, Failures) {
    using namespace jpeg;
    // Two bytes of SOI and these 18 put the next marker at offset 20, the number one of the
    // messages below must name.
    const Bytes app0 = segment(APP0, jfifPayload());  // 18 bytes
    const Bytes header = concat({soi(), app0, dqt(), sof0(), dht(), sos()});
    // The same damage is judged differently by place. A bad segment length in the header is
    // malformed, but between scans it turns the marker into plain data, and the input then fails
    // only for want of an EOI. At the very end FF bytes are taken in pairs: a pair gives
    // "unexpected EOF", while one or three leave a half marker and give "truncated scan".
    const FailureCase cases[] = {
        {"SOI alone", soi(), "malformed image: missing EOI"},
        {"ends after a whole segment", concat({soi(), app0}), "malformed image: missing EOI"},
        {"ends after a dropped segment", concat({soi(), segment(COM, Bytes{})}), "malformed image: missing EOI"},
        {"no marker after SOI", Bytes{0xFF, 0xD8, 0x00}, "malformed image: expected marker at 2"},
        {"no marker after a segment", concat({soi(), app0, {0x12, 0xFF, 0xD9}}), "malformed image: expected marker at 20"},
        {"lone FF", Bytes{0xFF, 0xD8, 0xFF}, "malformed image: truncated marker"},
        {"fill bytes to the end", Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF}, "malformed image: truncated marker"},
        {"no length", Bytes{0xFF, 0xD8, 0xFF, 0xE1}, "malformed image: truncated segment length"},
        {"one length byte", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00}, "malformed image: truncated segment length"},
        {"length 1", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01}, "malformed image: invalid segment length"},
        {"length 0", concat({soi(), segmentHeader(COM, 0), eoi()}), "malformed image: invalid segment length"},
        {"length one past the end", concat({soi(), segmentHeader(APP1, 9), Bytes(6, 0)}),
         "malformed image: invalid segment length"},
        {"SOS length past the end", concat({soi(), segmentHeader(SOS, 12), Bytes{1, 2}}),
         "malformed image: invalid segment length"},
        {"lone FF at the end of the scan", concat({header, scanData(), {0xFF}}), "malformed image: truncated scan"},
        {"scan without EOI", concat({header, scanData()}), "unexpected EOF"},
        {"scan ends in an FF pair", concat({header, {0x01, 0xFF, 0xFF}}), "unexpected EOF"},
        {"scan ends in a fill run", concat({header, {0x01, 0xFF, 0xFF, 0xFF}}), "malformed image: truncated scan"},
        {"the only FF D9 lies inside a segment between scans",
         concat({header, scanData(), segment(COM, Bytes{0xFF, 0xD9})}), "unexpected EOF"},
        {"a segment between scans runs past the end", concat({header, scanData(), segmentHeader(APP1, 40), Bytes{1, 2}}),
         "unexpected EOF"},
        {"SOS at the end", concat({soi(), sos()}), "unexpected EOF"},
    };
    for (const FailureCase& c : cases) {
        CleanResult r = clean(c.input);
        EXPECT_EQ(r.error.message(), c.message) << c.name;
        // Callers test the error kind, not the text, so the two must agree. "unexpected EOF" is
        // the one failure here that is not ErrMalformedImage.
        EXPECT_EQ(r.error.is(ErrMalformedImage), std::string_view(c.message).starts_with("malformed image")) << c.name;
        // Failures after a long valid header must not hand out the part already cleaned.
        EXPECT_TRUE(r.output.empty()) << c.name;
        EXPECT_EQ(r.report, Report{}) << c.name;
    }
}

TEST(JPEGClean, EndedContextFailsBeforeTheFirstMarker) {
    // The second and third inputs are malformed as well. Getting the context's error for them
    // proves the context is looked at before the marker is read.
    const Bytes inputs[] = {jpeg::file({}), Bytes{0xFF, 0xD8, 0x00}, Bytes{0xFF, 0xD8, 0xFF}};
    auto [canceled, cancel] = Context::WithCancel(Context::Background());
    cancel();
    // A deadline of now has passed by the time cleaning looks at it, so the test needs no waiting.
    auto [expired, release] = Context::WithDeadline(Context::Background(), Context::Clock::now());
    for (const Bytes& input : inputs) {
        CleanResult r = cleanJPEG(canceled, input);
        EXPECT_EQ(r.error, ErrCanceled);
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(r.report, Report{});
        EXPECT_EQ(cleanJPEG(expired, input).error, ErrDeadlineExceeded);
    }
    // With nothing after SOI the end-of-input test comes first.
    EXPECT_EQ(cleanJPEG(canceled, jpeg::soi()).error.message(), "malformed image: missing EOI");
    // Comes last because the loop still uses the expired context.
    release();
}

// ---- C2PA -----------------------------------------------------------------------------

TEST(JPEGClean, C2PAManifestDropsEveryAPP11BeforeTheScan) {
    using namespace jpeg;
    const Bytes app0 = segment(APP0, jfifPayload());
    // An APP11 segment that has nothing to do with C2PA. It goes when a manifest is found and
    // stays when there is none, so its fate depends on the rest of the header.
    const Bytes otherAPP11 = segment(APP11, bytes("not JUMBF at all"));
    const Bytes image = concat({dqt(), sof0(), dht(), sos(), scanData(), eoi()});
    // The manifest segments stand behind the SOS, where the reader does not look and the header
    // walk no longer drops anything.
    const Bytes lateAPP11 = concat({sos(), c2paSegments(), scanData(), eoi()});
    const WalkCase cases[] = {
        {"one packet", concat({soi(), app0, c2paSegments(), image}), concat({soi(), app0, image})},
        {"split over several packets with fill bytes",
         concat({soi(), app0, withFill(2, c2paSegments(120)), image}), concat({soi(), app0, image})},
        {"other APP11 segments go too", concat({soi(), otherAPP11, app0, c2paSegments(), otherAPP11, image}),
         concat({soi(), app0, image})},
        {"header ends at EOI", concat({soi(), app0, c2paSegments(), eoi()}), concat({soi(), app0, eoi()})},
    };
    for (const WalkCase& c : cases) {
        // Makes sure the builders really put something into the input that has to go.
        ASSERT_GT(c.input.size(), c.expected.size());
        CleanResult r = clean(c.input);
        ASSERT_FALSE(r.error) << c.name << ": " << r.error.message();
        EXPECT_EQ(r.output, c.expected) << c.name;
        EXPECT_EQ(r.report, jpegReport(c.input.size(), c.expected.size(), {.C2PA = true})) << c.name;
    }

    // Without a manifest ahead of the scan the reader finds nothing and APP11 stays.
    for (const Bytes& input : {concat({soi(), otherAPP11, image}), concat({soi(), app0, dqt(), lateAPP11})}) {
        CleanResult r = clean(input);
        ASSERT_FALSE(r.error) << r.error.message();
        // The whole input comes back, including the manifest packets inside the scan of the second
        // input.
        EXPECT_EQ(r.output, input);
        EXPECT_FALSE(r.report.Removed.C2PA);
    }
}

// The C2PA reader looks only at the first 16 MiB. Comments enough to fill
// that window hide the manifest behind them from the reader; once they are
// dropped the manifest comes into view, and cleaning must not call such an
// output clean. Kept segments hide it from input and output alike.
TEST(JPEGClean, ManifestBehindTheReadersWindow) {
    using namespace jpeg;
    const Bytes image = concat({dqt(), sof0(), dht(), sos(), scanData(), eoi()});
    auto filler = [](std::uint8_t code) {
        // 65533 bytes of payload and the two length bytes give 65535, the largest value the length
        // field can hold. With its marker each segment takes 65537 bytes, so getting past 16 MiB
        // needs 256 of them.
        Bytes one = segment(code, Bytes(65533, 'x'));
        Bytes out;
        while (out.size() <= C2PAReadLimit) jumbf::append(out, one);
        return out;
    };
    // The same bulk under two codes: COM is dropped by cleaning and APP14 is kept. That difference
    // alone decides whether the manifest moves into the window.
    const Bytes comments = filler(COM), vendor = filler(APP14);

    // The reader finds no manifest in the input, so the walk keeps the APP11 segments. Without the
    // comments they stand near the start of the output, where the final check finds them and
    // refuses the result.
    CleanResult hidden = clean(concat({soi(), comments, c2paSegments(), image}));
    EXPECT_EQ(hidden.error.message(), "privacy metadata remains after cleaning: C2PA detected but not removed");
    EXPECT_TRUE(hidden.error.is(ErrMetadataRemains));
    EXPECT_TRUE(hidden.output.empty());

    // Nothing is dropped here, so the manifest is as far back in the output as it was in the
    // input, and cleaning succeeds without having seen it.
    const Bytes kept = concat({soi(), vendor, c2paSegments(), image});
    CleanResult unseen = clean(kept);
    ASSERT_FALSE(unseen.error) << unseen.error.message();
    EXPECT_TRUE(unseen.output == kept);

    // With the manifest ahead of the filler the reader sees it at once, and both kinds are dropped
    // in the same walk.
    CleanResult inView = clean(concat({soi(), c2paSegments(), comments, image}));
    ASSERT_FALSE(inView.error) << inView.error.message();
    EXPECT_TRUE(inView.output == concat({soi(), image}));
    EXPECT_EQ(inView.report.Removed, (Removed{.Comments = true, .C2PA = true}));
}

TEST(FinishJPEG, RefusesAManifestTheWalkDidNotDrop) {
    const Bytes output = jpeg::file({});
    // Says that EXIF was removed but not C2PA, and gives 0 for the output length, which stands for
    // "not yet known".
    const Report report = jpegReport(100, 0, {.EXIF = true});

    // The second argument says whether a manifest is still found. It is an error only because the
    // report does not list C2PA as removed.
    CleanResult kept = finishJPEG(output, true, report);
    EXPECT_EQ(kept.error.message(), "privacy metadata remains after cleaning: C2PA detected but not removed");
    EXPECT_TRUE(kept.error.is(ErrMetadataRemains));
    EXPECT_TRUE(kept.output.empty());
    EXPECT_EQ(kept.report, Report{});

    Report dropped = report;
    dropped.Removed.C2PA = true;
    // Once the report lists C2PA as removed, the finding no longer matters and both values give
    // the same result.
    for (bool found : {true, false}) {
        CleanResult r = finishJPEG(output, found, dropped);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.output, output);
        // A missing output length is filled in; a given one is kept.
        EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(output.size()));
        EXPECT_EQ(r.report.Removed, dropped.Removed);
    }
    // 7 is deliberately not the size of the output, so the test can tell a kept length from a
    // recomputed one.
    Report withLength = jpegReport(100, 7, {});
    EXPECT_EQ(finishJPEG(output, false, withLength).report, withLength);
}

TEST(JPEGMarkerGrammar, StandaloneCodes) {
    for (int code = 0; code < 256; ++code) {
        // TEM, the eight restart markers and SOI. EOI (0xD9) has no length either but is not in
        // the set: jpegNextMarker reports it as a kind of its own, because it ends the walk.
        bool expected = code == 0x01 || (code >= 0xD0 && code <= 0xD8);
        EXPECT_EQ(isJPEGStandalone(static_cast<std::uint8_t>(code)), expected) << code;
    }
}

TEST(JPEGMarkerGrammar, NextMarkerReportsItsParts) {
    // Offsets: SOI at 0 and 1, two fill bytes at 2 and 3, the marker at 4 and 5, the length 5 at 6
    // and 7, "abc" at 8 to 10 and EOI at 11 and 12, 13 bytes in all.
    const Bytes input = concat({jpeg::soi(), jpeg::withFill(2, segment(jpeg::COM, jpeg::bytes("abc"))), jpeg::eoi()});
    JPEGMarker m;
    ASSERT_FALSE(jpegNextMarker(Context::Background(), input, 2, m));
    EXPECT_EQ(m.kind, JPEGMarkerKind::Segment);
    // The start is the first fill byte, not the FF next to the code, so copying from start to end
    // takes the fill along.
    EXPECT_EQ(m.start, 2u);
    EXPECT_EQ(m.codeOffset, 5u);
    EXPECT_EQ(m.code, jpeg::COM);
    EXPECT_EQ(m.end, 11u);
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "abc");

    // A marker's end is where the next call begins; walking the header is nothing but this step
    // repeated.
    ASSERT_FALSE(jpegNextMarker(Context::Background(), input, m.end, m));
    EXPECT_EQ(m.kind, JPEGMarkerKind::EOI);
    EXPECT_EQ(m.end, input.size());

    // The end of the input is no error: the caller decides what it means.
    ASSERT_FALSE(jpegNextMarker(Context::Background(), input, m.end, m));
    EXPECT_EQ(m.kind, JPEGMarkerKind::EndOfInput);
}

// ---- real files ---------------------------------------------------------------------------

// The header of a file that cleans, re-walked the simple way: each segment
// with its fill bytes, up to and including the first SOS or EOI.
struct Walked {
    // Offsets into the input: the first FF with its fill, the code byte, and one past the
    // segment's last byte.
    std::size_t start, code, end;
};

std::vector<Walked> walkHeader(const Bytes& in) {
    std::vector<Walked> out;
    // Expects a file that cleaning accepts and does not check that p stands on an FF. Reads that
    // may go too far use at(), which throws and fails the test.
    for (std::size_t p = 2; p < in.size();) {
        std::size_t c = p + 1;
        while (in.at(c) == 0xFF) ++c;
        std::size_t end = c + 1;
        // The length sits right after the code and counts itself, so it is added to the offset
        // behind the code: code at 5 and length 5 end the segment at 11. The standalone codes here
        // include D9, unlike isJPEGStandalone, since this loop has no separate case for EOI.
        if (!(in[c] == 0x01 || (in[c] >= 0xD0 && in[c] <= 0xD9))) end += (in.at(c + 1) << 8) | in.at(c + 2);
        out.push_back({p, c, end});
        // The stop comes after the push, so the last entry is the SOS or EOI itself and its end is
        // where the scan data starts.
        if (in[c] == 0xD9 || in[c] == 0xDA) break;
        p = end;
    }
    return out;
}

bool startsWith(const Bytes& in, const Walked& s, std::string_view id) {
    // The code byte and two length bytes precede the payload, hence the 3. For a standalone
    // marker, where end is code + 1, the unsigned subtraction would wrap; the caller asks only
    // about codes E1 to E3.
    return s.end - s.code - 3 >= id.size() && std::equal(id.begin(), id.end(), in.begin() + static_cast<std::ptrdiff_t>(s.code + 3));
}

// Every JPEG of the corpus: the outcome the README gives, the C2PA files
// detected and cleaned, and the output exactly the input without the dropped
// header segments and without what follows EOI.
TEST(JPEGCleanCorpus, RealFiles) {
    const auto rows = testfs::corpusRows("jpeg");
    if (rows.empty()) GTEST_SKIP() << "no JPEG files in the corpus";
    for (const testfs::CorpusRow& row : rows) {
        const Bytes input = testfs::readFile(testfs::corpusDir() / row.name);
        SCOPED_TRACE(row.name);
        CleanResult r = clean(input);
        // Files that are expected to fail are done once the message matches; walkHeader could not
        // be trusted with them.
        if (!row.expectedError.empty()) {
            EXPECT_EQ(r.error.message(), row.expectedError);
            continue;
        }
        ASSERT_FALSE(r.error) << r.error.message();
        // The expectation comes from the corpus table and not from the reader, so the reader is
        // tested too and not just compared with itself.
        const bool c2pa = row.mentions("JUMBF/C2PA");
        EXPECT_EQ(readC2PA(Context::Background(), "jpeg", input).ManifestFound, c2pa);

        // The expected header is rebuilt independently of the cleaner, starting with the two SOI
        // bytes that walkHeader skips.
        Bytes header(input.begin(), input.begin() + 2);
        Removed removed;
        std::size_t scanStart = 0;
        for (const Walked& s : walkHeader(input)) {
            const std::uint8_t code = input[s.code];
            bool drop = false;
            // Only exact identifiers are known here. Cleaning also accepts some damaged ones in
            // APP1, so a corpus file with one of those would need the same rule in this loop.
            if (code >= 0xE1 && code <= 0xE3) {
                bool exif = startsWith(input, s, {"Exif\0\0", 6});
                bool xmp = !exif && startsWith(input, s, {"http://ns.adobe.com/xap/1.0/\0", 29});
                removed.EXIF |= exif;
                removed.XMP |= xmp;
                drop = exif || xmp;
            }
            // A manifest anywhere in the header takes all APP11 segments with it, so the decision
            // is made per file and not per segment.
            if (code == 0xEB && c2pa) drop = removed.C2PA = true;
            if (code == 0xED) drop = removed.IPTC = true;
            if (code == 0xFE) drop = removed.Comments = true;
            if (!drop) header.insert(header.end(), input.begin() + static_cast<std::ptrdiff_t>(s.start),
                                     input.begin() + static_cast<std::ptrdiff_t>(s.end));
            // Updated for dropped segments too. After the loop it holds the input offset behind
            // the SOS.
            scanStart = s.end;
        }
        EXPECT_EQ(r.report.Removed, removed);
        EXPECT_EQ(r.report.Removed.C2PA, c2pa);

        // Header segments as re-walked, then the input from the end of SOS
        // on, cut at an EOI; only files with trailing data lose bytes there.
        ASSERT_GE(r.output.size(), header.size());
        EXPECT_TRUE(std::equal(header.begin(), header.end(), r.output.begin()));
        // The assertion above keeps this unsigned difference from wrapping, and the next one keeps
        // the comparison within the input.
        const std::size_t scanLength = r.output.size() - header.size();
        ASSERT_LE(scanStart + scanLength, input.size());
        EXPECT_TRUE(std::equal(r.output.begin() + static_cast<std::ptrdiff_t>(header.size()), r.output.end(),
                               input.begin() + static_cast<std::ptrdiff_t>(scanStart)));
        EXPECT_EQ(Bytes(r.output.end() - 2, r.output.end()), jpeg::eoi());
        const bool trailing = row.mentions("trailing-data");
        // Checked in both directions: trailing data must be cut, and a file without it must not
        // lose a byte, which would mean the scan ended too early.
        EXPECT_EQ(scanStart + scanLength < input.size(), trailing);

        CleanResult again = clean(r.output);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        EXPECT_EQ(again.report.Removed, Removed{});
    }
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// APP1 segments whose identifier is damaged but whose EXIF or XMP readers
// still take: cleaning drops them, inspection counts them and findings read
// them, all three alike. Look-alikes that do not parse stay byte for byte.
TEST(JPEGClean, DamagedIdentifiersOfEXIFAndXMP) {
    using namespace jpeg;
    // IFD0 holding Artist "ABC".
    const Bytes tiffLE = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x3B, 0x01, 2, 0, 4, 0, 0, 0, 'A', 'B', 'C', 0, 0, 0, 0, 0};
    // Complete enough for the XMP reader and carrying one person's name, which findings must
    // return later.
    const Bytes packet = bytes("<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                               "<dc:creator>Ann Lee</dc:creator></x:xmpmeta><?xpacket end='w'?>");
    auto app1 = [](std::string_view identifier, const Bytes& rest) { return segment(APP1, concat({bytes(identifier), rest})); };
    // What all three functions must make of the segment. Kept also means that inspection and
    // findings report nothing for it.
    enum class Is { EXIF, XMP, Kept };
    struct Case {
        const char* name;
        Bytes segment;
        Is is;
    };
    // The near misses mark the limits. Four stray bytes before the identifier are accepted and
    // five are not. A damaged EXIF identifier counts only if a TIFF header with a reachable first
    // directory follows: offset 0x40 is 64, but that data is 10 bytes long. The leniency is for
    // APP1 alone; APP2 and APP3 need the exact identifier.
    const Case cases[] = {
        {"lower-case identifier", app1(std::string_view("exif\0\0", 6), tiffLE), Is::EXIF},
        {"upper-case identifier", app1(std::string_view("EXIF\0\0", 6), tiffLE), Is::EXIF},
        {"identifier ending in FF", app1(std::string_view("Exif\0\xff", 6), tiffLE), Is::EXIF},
        {"four stray bytes first", app1(std::string_view("\0\0\0\0Exif\0\0", 10), tiffLE), Is::EXIF},
        {"big-endian TIFF data", app1(std::string_view("exif\0\0", 6),
                                            Bytes{'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x3B, 0, 2, 0, 0, 0, 4,
                                                  'A', 'B', 'C', 0, 0, 0, 0, 0}),
         Is::EXIF},
        {"short XMP identifier", app1(std::string_view("XMP\0", 4), packet), Is::XMP},
        {"bare packet", app1("", packet), Is::XMP},
        {"namespace without its zero", app1("http://ns.adobe.com/xap/1.0/ ", packet), Is::XMP},
        {"x:xmpmeta behind XMP\\0 without a packet header",
         app1(std::string_view("XMP\0", 4), bytes("<x:xmpmeta><dc:creator>Ann Lee</dc:creator></x:xmpmeta>")), Is::XMP},
        // Near misses.
        {"lower-case identifier before other data", app1(std::string_view("exif\0\0", 6), bytes("no TIFF header")), Is::Kept},
        {"five stray bytes first", app1(std::string_view("\0\0\0\0\0Exif\0\0", 11), tiffLE), Is::Kept},
        {"identifier without its zero", app1("Exifx", tiffLE), Is::Kept},
        {"TIFF header with a first directory past the end",
         app1(std::string_view("exif\0\0", 6), Bytes{'I', 'I', 0x2A, 0, 0x40, 0, 0, 0, 0, 0}), Is::Kept},
        {"TIFF header with a wrong number", app1(std::string_view("exif\0\0", 6), Bytes{'I', 'I', 0x2B, 0, 8, 0, 0, 0, 0, 0}),
         Is::Kept},
        {"XMP identifier without a packet", app1(std::string_view("XMP\0", 4), bytes("<rdf:RDF/>")), Is::Kept},
        {"packet inside a FLIR segment", app1(std::string_view("FLIR\0\1\0\0", 8), packet), Is::Kept},
        {"packet inside another vendor's segment", app1("Vendor data ", bytes("<x:xmpmeta/>")), Is::Kept},
        {"damaged EXIF identifier in APP2", segment(APP2, concat({bytes(std::string_view("exif\0\0", 6)), tiffLE})),
         Is::Kept},
        {"bare packet in APP3", segment(APP3, packet), Is::Kept},
    };
    const Bytes jfif = segment(APP0, jfifPayload());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = file({jfif, c.segment});
        CleanResult r = clean(input);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, c.is == Is::Kept ? input : file({jfif}));
        // Both flags are derived from the one expected kind, so a segment taken for EXIF and XMP
        // at once fails.
        EXPECT_EQ(r.report.Removed, (Removed{.EXIF = c.is == Is::EXIF, .XMP = c.is == Is::XMP}));

        DetailedInfoResult info = InfoBytesDetailed(Context::Background(), input);
        ASSERT_FALSE(info.error) << info.error.message();
        EXPECT_EQ(info.info.HasEXIF, c.is == Is::EXIF);
        EXPECT_EQ(info.info.HasXMP, c.is == Is::XMP);
        // The flag is not enough here: the data behind the damaged identifier must really have
        // been decoded.
        EXPECT_EQ(info.info.EXIFData.has_value(), c.is == Is::EXIF);
        if (c.is == Is::XMP) {
            ASSERT_TRUE(info.info.XMPData);
            EXPECT_NE(info.info.XMPData->RawXML.find("Ann Lee"), std::string::npos);
        }

        FindingsResult f = FindingsBytes(Context::Background(), input);
        ASSERT_FALSE(f.error) << f.error.message();
        std::vector<std::string> people;
        for (const Finding& item : f.findings.Items) {
            if (item.Category == FindingCategory::People) people.insert(people.end(), item.Values.begin(), item.Values.end());
            // Applies to each finding, so findings must not promise removal by anything but the
            // default cleaning that was just shown to drop the segment.
            EXPECT_EQ(item.RemovedBy, RemovedBy::DefaultCleaning) << item.Key;
        }
        // Compares the whole list: one name for a dropped segment, and none for a kept one, even
        // where Artist "ABC" or "Ann Lee" is in its bytes.
        EXPECT_EQ(people, c.is != Is::Kept ? std::vector<std::string>{c.is == Is::XMP ? "Ann Lee" : "ABC"}
                                : std::vector<std::string>{});
    }
}

// The orientation a dropped EXIF segment leaves behind is read from a
// damaged identifier's TIFF data too.
TEST(JPEGClean, OrientationKeptFromADamagedIdentifier) {
    using namespace jpeg;
    // IFD0 holding Orientation 6, big-endian.
    const Bytes tiffBE = {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    // The identifier ends in FF where the second zero belongs. In the directory entry the value 6
    // is a two-byte number at the front of the four-byte field, so it is stored as 00 06 00 00.
    const Bytes input = file({segment(APP1, concat({bytes(std::string_view("Exif\0\xff", 6)), tiffBE}))});
    CleanResult r = Clean(Context::Background(), input, {.KeepOrientation = true});
    ASSERT_FALSE(r.error) << r.error.message();
    // Asserted because Kept is dereferenced next; it is set only if the orientation was read
    // before the segment was lost.
    ASSERT_TRUE(r.report.Kept);
    EXPECT_EQ(r.report.Kept->Orientation, 6);
}

}  // namespace
}  // namespace quorlix
