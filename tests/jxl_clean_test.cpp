// JPEG XL cleaning and inspection on built box sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorlix/quorlix.hpp"
#include "quorlix/findings.hpp"

namespace quorlix {
namespace {

// Joins the parts in the order given. An element may itself be a braced byte list, which converts
// to Bytes, so literals and built boxes can be mixed in one call.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Appends the low 32 bits of `v`, most significant byte first: 12 becomes 0, 0, 0, 12. Higher bits
// are dropped without notice, so a 64-bit size takes two calls.
void put32(Bytes& out, std::uint64_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A box of `type` holding `payload`: a 32-bit size, a 64-bit size
// (`large`) or size 0 (`toEnd`).
Bytes box(std::string_view type, const Bytes& payload, bool large = false, bool toEnd = false) {
    Bytes out;
    if (large) {
        // A size of 1 says that the real size follows the type as 64 bits. `large` is tested
        // first, so it wins if both flags are set.
        put32(out, 1);
    } else {
        // The size counts its own 8-byte header: the 6-byte codestream gives 14. Size 0 means the
        // box runs to the end of the data, so it fits only the last box.
        put32(out, toEnd ? 0 : 8 + payload.size());
    }
    out.insert(out.end(), type.begin(), type.end());
    if (large) {
        // The high word is zero and the low word carries the size. The header is now 16 bytes
        // (size, type, 64-bit size), so the same codestream gives 22.
        put32(out, 0);
        put32(out, 16 + payload.size());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The length comes from the view. A plain literal ends at its first zero byte, so text with inner
// zeros needs an explicit length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A whole box in itself: size 12, type "JXL " and four payload bytes. These constants are
// initialised from top to bottom, so one that is built from others has to stay below them.
const Bytes kSignature = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
// Brand, four version bytes and one compatible brand. The version bytes are what the
// unknown-version row further down changes.
const Bytes kFtyp = box("ftyp", cat({text("jxl "), {0, 0, 0, 0}, text("jxl ")}));
const Bytes kHead = cat({kSignature, kFtyp});
// A codestream needs only its signature here: nothing decodes it.
const Bytes kCodestream = {0xFF, 0x0A, 0xFA, 0x12, 0x34, 0x56};
const Bytes kJxlc = box("jxlc", kCodestream);
// A jxlp payload starts with a 32-bit part number. Its top bit marks the last part; the slice of
// codestream follows.
Bytes part(std::uint32_t index, const Bytes& slice) {
    Bytes payload;
    put32(payload, index);
    payload.insert(payload.end(), slice.begin(), slice.end());
    return box("jxlp", payload);
}
// The codestream signature FF 0A sits at the start of part 0 only, since the parts are read as one
// stream.
const Bytes kPart0 = part(0, {0xFF, 0x0A, 0x01});
// Part 1 with the top bit set, so the stream ends here and a later jxlp is an error.
const Bytes kPart1 = part(0x80000001u, {0x02, 0x03});
// An Exif box: a zero offset, then a TIFF header with IFD0 holding Artist.
const Bytes kExifPayload = {0,   0,   0,   0,   'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x3B, 0, 2, 0, 0, 0, 4,
                            'A', 'B', 'C', 0,   0,   0,   0, 0};
// The entry has tag 0x013B, type 2 and count 4, so "ABC" and its zero fit in the entry's own value
// field. The four zeros after it are the link to the next directory.
const Bytes kExif = box("Exif", kExifPayload);
// The word "secret" is what the inspection test looks for in the raw XML.
const Bytes kXML = box("xml ", text("<x:xmpmeta xmlns:x='adobe:ns:meta/'>secret</x:xmpmeta>"));
// A box of boxes: 8 + 25 + 10 = 43 bytes. It counts as one metadata item; the boxes inside are not
// counted again.
const Bytes kJumb = box("jumb", cat({box("jumd", Bytes(17, 0)), box("json", text("{}"))}));
const Bytes kJbrd = box("jbrd", Bytes(40, 0x5A));
// The payload starts with the type of the wrapped box. The 20 bytes after it are one repeated
// filler value, so expectations rest on the inner type and not on decompression.
Bytes brob(std::string_view inner) { return box("brob", cat({text(inner), Bytes(20, 0x3C)})); }

// Compares the whole output with the expected bytes, so kept boxes must stay in order with their
// size form unchanged. Each output is then cleaned again to show that a second pass finds nothing
// left.
TEST(JXLClean, KeepsCodestreamBoxesAndDropsMetadata) {
    struct Row {
        const char* name;
        Bytes input;
        Bytes expected;
        Removed removed;
        // Stays last with a default, so rows that test default cleaning can leave it out.
        CleanOptions options{};
    };
    const Bytes level = box("jxll", {10});
    const Bytes index = box("jxli", Bytes(9, 1));
    const Bytes gain = box("jhgm", Bytes(12, 2));
    // MetadataItems counts dropped boxes of every kind. The cjxl row drops jbrd and two brob
    // boxes, hence 3; the thorough row drops uuid, skip, abcd and a brob, hence 4 with no kind
    // flag set.
    const std::vector<Row> rows = {
        {"codestream only", cat({kHead, kJxlc}), cat({kHead, kJxlc}), {}},
        {"bare codestream as it is", kCodestream, kCodestream, {}},
        {"plain Exif and xml before and after jxlc", cat({kHead, kExif, kJxlc, kXML}), cat({kHead, kJxlc}),
         {.EXIF = true, .XMP = true, .MetadataItems = 2}},
        {"cjxl layout: split codestream, jbrd, brob Exif and XMP",
         cat({kHead, kPart0, kJbrd, brob("Exif"), brob("xml "), kPart1}), cat({kHead, kPart0, kPart1}),
         {.EXIF = true, .XMP = true, .MetadataItems = 3, .JPEGReconstruction = true}},
        {"jumb and brob jumb are C2PA", cat({kHead, kJumb, kJxlc, brob("jumb")}), cat({kHead, kJxlc}),
         {.C2PA = true, .MetadataItems = 2}},
        {"level, frame index and gain map stay", cat({kHead, level, kJxlc, index, gain, kExif}),
         cat({kHead, level, kJxlc, index, gain}), {.EXIF = true, .MetadataItems = 1}},
        {"uuid, padding, unknown and brob of an unknown box stay by default",
         cat({kHead, box("uuid", Bytes(20, 1)), box("free", Bytes(4, 0)), kPart0, box("abcd", {1}), brob("zzzz"),
              kPart1}),
         cat({kHead, box("uuid", Bytes(20, 1)), box("free", Bytes(4, 0)), kPart0, box("abcd", {1}), brob("zzzz"),
              kPart1}),
         {}},
        {"thorough: uuid, padding, unknown and brob of an unknown box go",
         cat({kHead, box("uuid", Bytes(20, 1)), box("skip", Bytes(4, 0)), kPart0, box("abcd", {1}), brob("zzzz"),
              kPart1}),
         cat({kHead, kPart0, kPart1}), {.MetadataItems = 4}, {.Thorough = true}},
        {"64-bit sizes are kept as they are", cat({kHead, box("Exif", kExifPayload, true), box("jxlc", kCodestream, true)}),
         cat({kHead, box("jxlc", kCodestream, true)}), {.EXIF = true, .MetadataItems = 1}},
        {"a last box running to the end", cat({kHead, kXML, box("jxlc", kCodestream, false, true)}),
         cat({kHead, box("jxlc", kCodestream, false, true)}), {.XMP = true, .MetadataItems = 1}},
        {"a metadata box running to the end", cat({kHead, kJxlc, box("Exif", kExifPayload, false, true)}),
         cat({kHead, kJxlc}), {.EXIF = true, .MetadataItems = 1}},
        {"-keep orientation,icc writes nothing", cat({kHead, kExif, kJxlc}), cat({kHead, kJxlc}),
         {.EXIF = true, .MetadataItems = 1}, {.KeepOrientation = true, .KeepICC = true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CleanResult r = Clean(Context::Background(), row.input, row.options);
        // A failed ASSERT leaves the whole test, so the remaining rows are not run; the EXPECT
        // checks let them go on.
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, row.expected);
        EXPECT_EQ(r.report.Format, "jxl");
        EXPECT_EQ(r.report.Removed, row.removed);
        EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(row.expected.size()));
        // A Kept report is expected exactly when `options.any()` holds. In this table it must then
        // be blank: orientation 0 and no ICC profile.
        ASSERT_EQ(r.report.Kept.has_value(), row.options.any());
        if (r.report.Kept) {
            EXPECT_EQ(r.report.Kept->Orientation, 0);
            EXPECT_FALSE(r.report.Kept->ICCKept);
        }
        CleanResult again = Clean(Context::Background(), r.output, row.options);
        ASSERT_FALSE(again.error) << again.error.message();
        EXPECT_EQ(again.output, r.output);
        EXPECT_EQ(again.report.Removed, Removed{});
    }
}

// Each row breaks one container rule and names both the error kind and a piece of its message, so
// an input refused for a different reason still fails the test.
TEST(JXLClean, RefusesBrokenContainers) {
    struct Row {
        const char* name;
        Bytes input;
        // A reference, so a row has to name a lasting error object. The rows are copied into the
        // vector, and a temporary would be gone by then.
        const Error& kind;
        std::string detail;
    };
    // Same layout as `kFtyp` with version 2 instead of 0. It is well formed, which is why the
    // expected kind is unsupported rather than malformed.
    const Bytes ftypNext = box("ftyp", cat({text("jxl "), {0, 0, 0, 2}, text("jxl ")}));
    // The box past the end announces 0x100 = 256 bytes where only its 8-byte header is left. The
    // damaged signature says 12 bytes but has 10, and is expected to be refused as an unknown
    // format.
    const std::vector<Row> rows = {
        {"no ftyp second", cat({kSignature, kJxlc}), ErrMalformedImage, "the second JPEG XL box must be ftyp"},
        {"signature only", kSignature, ErrMalformedImage, "the second JPEG XL box must be ftyp"},
        {"another brand", cat({kSignature, box("ftyp", cat({text("avif"), Bytes(8, 0)})), kJxlc}), ErrMalformedImage,
         "jxl brand"},
        {"a container version readers do not know", cat({kSignature, ftypNext, kJxlc}), ErrUnsupportedImage,
         "unknown JPEG XL container version"},
        {"no codestream", cat({kHead, kExif}), ErrMalformedImage, "no JPEG XL codestream box"},
        {"two jxlc", cat({kHead, kJxlc, kJxlc}), ErrMalformedImage, "more than one"},
        {"jxlc and jxlp", cat({kHead, kPart0, kJxlc}), ErrMalformedImage, "more than one"},
        {"jxlp after the last", cat({kHead, kPart1, kPart0}), ErrMalformedImage, "after the end of the codestream"},
        {"brob wrapping a codestream box", cat({kHead, kJxlc, brob("jxlc")}), ErrMalformedImage, "cannot be compressed"},
        {"brob wrapping jbrd", cat({kHead, kJxlc, brob("jbrd")}), ErrMalformedImage, "cannot be compressed"},
        {"brob without its inner type", cat({kHead, kJxlc, box("brob", {1, 2})}), ErrMalformedImage, "truncated brob"},
        {"box past the end", cat({kHead, kJxlc, Bytes{0, 0, 1, 0, 'E', 'x', 'i', 'f'}}), ErrMalformedImage,
         "invalid box size"},
        {"second signature box", cat({kHead, kSignature, kJxlc}), ErrMalformedImage, "signature box out of place"},
        {"damaged signature box", Bytes{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A}, ErrUnsupportedImage,
         "magic bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CleanResult r = Clean(Context::Background(), row.input);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error.is(row.kind)) << r.error.message();
        EXPECT_NE(r.error.message().find(row.detail), std::string::npos) << r.error.message();
        // No partial output may come with an error.
        EXPECT_TRUE(r.output.empty());
        // Inspection has to refuse the same inputs; only the presence of an error is checked here,
        // not its kind.
        InfoResult info = InfoBytes(Context::Background(), row.input);
        EXPECT_TRUE(info.error);
    }
}

TEST(JXLInfo, ReportsAndDecodesPlainBoxes) {
    DetailedInfoResult r =
        InfoBytesDetailed(Context::Background(), cat({kHead, kExif, kXML, kJumb, kJbrd, brob("Exif"), kJxlc}));
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.info.Format, "jxl");
    EXPECT_TRUE(r.info.HasEXIF && r.info.HasXMP && r.info.HasC2PA);
    // Exif, xml, jumb, jbrd and the brob make five; the jxlc box is not metadata.
    EXPECT_EQ(r.info.MetadataItems, 5);
    EXPECT_NE(r.info.Note.find("JPEG reconstruction"), std::string::npos);
    ASSERT_TRUE(r.info.EXIFData);
    ASSERT_EQ(r.info.EXIFData->IFDs.size(), 1u);
    ASSERT_EQ(r.info.EXIFData->IFDs[0].Entries.size(), 1u);
    // The value is shown in quotes, without the zero that ends it in the file.
    EXPECT_EQ(r.info.EXIFData->IFDs[0].Entries[0].Value, "\"ABC\"");
    ASSERT_TRUE(r.info.XMPData);
    EXPECT_NE(r.info.XMPData->RawXML.find("secret"), std::string::npos);

    // Compressed boxes are counted, never decoded.
    DetailedInfoResult compressed = InfoBytesDetailed(Context::Background(), cat({kHead, brob("Exif"), kJxlc}));
    ASSERT_FALSE(compressed.error);
    // The inner type alone sets the flag, while EXIFData stays empty.
    EXPECT_TRUE(compressed.info.HasEXIF);
    EXPECT_FALSE(compressed.info.EXIFData);

    // Without a container there are no boxes to count, and the note says so.
    InfoResult bare = InfoBytes(Context::Background(), kCodestream);
    ASSERT_FALSE(bare.error);
    EXPECT_EQ(bare.info.MetadataItems, 0);
    EXPECT_NE(bare.info.Note.find("bare codestream"), std::string::npos);
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// uuid boxes are told apart by their first 16 bytes: XMP and EXIF ones are
// metadata, cleaned, counted and read as the plain boxes are; any other
// stays a vendor's, and so does one that names EXIF without TIFF data.
TEST(JXLClean, UuidBoxesOfXMPAndEXIF) {
    const Bytes xmpUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                           0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
    // Exactly 16 ASCII characters, so the text itself serves as the box's uuid.
    const Bytes exifUuid = text("JpgTiffExif->JP2");
    // Skips the four offset bytes of the Exif box, so the data starts at "MM".
    const Bytes tiffData(kExifPayload.begin() + 4, kExifPayload.end());  // Artist "ABC"
    const Bytes packet = text("<x:xmpmeta xmlns:x='adobe:ns:meta/'><dc:creator>Ann Lee</dc:creator></x:xmpmeta>");
    struct Row {
        const char* name;
        Bytes box;
        bool exif, xmp;
        std::string finding;  // the key findings read from it, or ""
    };
    // In the row with a directory past the end, the header points to offset 0x100 = 256 in 10
    // bytes of data. The last row has 8 of the 16 uuid bytes, too few to match.
    const std::vector<Row> rows = {
        {"XMP uuid", box("uuid", cat({xmpUuid, packet})), false, true, "creator"},
        {"EXIF uuid with its identifier", box("uuid", cat({exifUuid, text(std::string_view("Exif\0\0", 6)), tiffData})),
         true, false, "artist"},
        {"EXIF uuid of bare TIFF data", box("uuid", cat({exifUuid, tiffData})), true, false, "artist"},
        {"EXIF uuid without TIFF data", box("uuid", cat({exifUuid, text("not a TIFF header")})), false, false, ""},
        {"EXIF uuid with a TIFF header only", box("uuid", cat({exifUuid, text(std::string_view("MM\0\x2A", 4))})), false,
         false, ""},
        {"EXIF uuid whose first directory is past the end",
         box("uuid", cat({exifUuid, Bytes{'M', 'M', 0, 0x2A, 0, 0, 1, 0, 0, 0}})), false, false, ""},
        {"a vendor's uuid", box("uuid", cat({Bytes(16, 0x11), packet})), false, false, ""},
        {"a uuid shorter than its type", box("uuid", Bytes(xmpUuid.begin(), xmpUuid.begin() + 8)), false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes input = cat({kHead, row.box, kJxlc});
        const bool metadata = row.exif || row.xmp;
        CleanResult r = Clean(Context::Background(), input);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, metadata ? cat({kHead, kJxlc}) : input);
        // The extra parentheses are needed: the commas inside the braces would otherwise split the
        // macro's arguments.
        EXPECT_EQ(r.report.Removed, (Removed{.EXIF = row.exif, .XMP = row.xmp, .MetadataItems = metadata ? 1 : 0}));

        DetailedInfoResult info = InfoBytesDetailed(Context::Background(), input);
        ASSERT_FALSE(info.error) << info.error.message();
        EXPECT_EQ(info.info.HasEXIF, row.exif);
        EXPECT_EQ(info.info.HasXMP, row.xmp);
        EXPECT_EQ(info.info.MetadataItems, metadata ? 1 : 0);
        EXPECT_EQ(info.info.EXIFData.has_value(), row.exif);
        if (info.info.XMPData) {
            EXPECT_NE(info.info.XMPData->RawXML.find("Ann Lee"), std::string::npos);
        }
        // Catches a packet that is missing, which the guarded check above passes over.
        EXPECT_EQ(info.info.XMPData.has_value(), row.xmp);

        FindingsResult f = FindingsBytes(Context::Background(), input);
        ASSERT_FALSE(f.error) << f.error.message();
        if (row.finding.empty()) {
            EXPECT_TRUE(f.findings.Items.empty());
            continue;
        }
        ASSERT_EQ(f.findings.Items.size(), 1u);
        EXPECT_EQ(f.findings.Items[0].Key, row.finding);
        EXPECT_EQ(f.findings.Items[0].Values, std::vector<std::string>{row.xmp ? "Ann Lee" : "ABC"});
        EXPECT_EQ(f.findings.Items[0].RemovedBy, RemovedBy::DefaultCleaning);
    }
}

}  // namespace
}  // namespace quorlix
