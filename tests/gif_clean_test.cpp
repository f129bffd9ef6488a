// GIF cleaning and inspection on built block sequences.
#include <gtest/gtest.h>

#include "gif_builder.hpp"
#include "engine/internal.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {
namespace {

using giftest::Bytes;
using giftest::cat;

// The shared header ends in a global colour table, so cutting its last two bytes in
// RefusesBrokenBlocks lands inside that table. A file without one is built separately with
// header(-1, "GIF87a").
const Bytes kHead = giftest::header();
const Bytes kImage = giftest::image();
const Bytes kGCE = giftest::graphicControl();
// InspectionFlagsAndDecodesXMP repeats this packet as its expected text, so the two strings have
// to change together.
const Bytes kXMP = giftest::xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>");
// A GIF sub-block carries at most 255 bytes because its length is a single byte, so this 300-byte
// profile has to span more than one. Keeping or dropping it therefore exercises a chain rather
// than a single block.
const Bytes kICC = giftest::application("ICCRGBG1012", Bytes(300, 0x11));
const Bytes kText = giftest::plainText("hello");

// Each row is cleaned, compared byte for byte with a hand-assembled result, inspected, and then
// cleaned again. Blocks that stay must come through in their original order, since the expected
// bytes are concatenated in that order.
TEST(GIFClean, KeepsImagesAndLoopAndDropsMetadata) {
    struct Row {
        const char* name;
        Bytes input;
        Bytes expected;
        // Compared as a whole, so a flag or count left out here is asserted to have its default
        // value.
        Removed removed;
        CleanOptions options{};
    };
    // GIFExtensions counts whole extensions removed, whatever their kind. In the first thorough
    // row the profile, the first graphic control and the plain text go, which gives 3, while the
    // second control stays because an image follows it. In the row with held controls, two
    // controls, the comment and the plain text make 4. The last control before the trailer governs
    // nothing and is still kept. A comment after the trailer counts as 1, and the two loose bytes
    // behind it add nothing.
    const std::vector<Row> rows = {
        {"image only", cat({kHead, kImage, giftest::trailer}), cat({kHead, kImage, giftest::trailer}), {}},
        {"GIF87a without a global table", cat({giftest::header(-1, "GIF87a"), giftest::image(2), giftest::trailer}),
         cat({giftest::header(-1, "GIF87a"), giftest::image(2), giftest::trailer}), {}},
        {"comment and XMP",
         cat({kHead, giftest::comment("shot in Paris"), kXMP, kGCE, kImage, giftest::trailer}),
         cat({kHead, kGCE, kImage, giftest::trailer}), {.XMP = true, .Comments = true, .GIFExtensions = 2}},
        {"loop kept, C2PA and other application extensions dropped",
         cat({kHead, giftest::loop(3), giftest::application("C2PA_GIF", Bytes(600, 7)), kGCE, kImage,
              giftest::application("MGK8BIM0000", {1, 2, 3}), kGCE, kImage, giftest::trailer}),
         cat({kHead, giftest::loop(3), kGCE, kImage, kGCE, kImage, giftest::trailer}),
         {.C2PA = true, .GIFExtensions = 2}},
        {"bytes after the trailer", cat({kHead, kImage, giftest::trailer, giftest::comment("x"), {1, 2}}),
         cat({kHead, kImage, giftest::trailer}), {.GIFExtensions = 1}},
        {"ICC and plain text stay by default", cat({kHead, kICC, kGCE, kText, kGCE, kImage, giftest::trailer}),
         cat({kHead, kICC, kGCE, kText, kGCE, kImage, giftest::trailer}), {}},
        {"thorough: plain text goes with its control extension, ICC goes",
         cat({kHead, kICC, kGCE, kText, kGCE, kImage, giftest::trailer}), cat({kHead, kGCE, kImage, giftest::trailer}),
         {.ICCP = true, .GIFExtensions = 3}, {.Thorough = true}},
        // Blocks between a control extension and what it governs keep their
        // order; two controls before one plain-text block both go with it.
        {"thorough: controls held over other blocks",
         cat({kHead, kGCE, kICC, giftest::loop(1), kGCE, giftest::comment("c"), kText, kGCE, giftest::loop(2), kImage,
              kGCE, giftest::trailer}),
         cat({kHead, kICC, giftest::loop(1), kGCE, giftest::loop(2), kImage, kGCE, giftest::trailer}),
         {.Comments = true, .GIFExtensions = 4}, {.KeepICC = true, .Thorough = true}},
        {"default: controls before plain text stay",
         cat({kHead, kGCE, kICC, kGCE, giftest::comment("c"), kText, kImage, giftest::trailer}),
         cat({kHead, kGCE, kICC, kGCE, kText, kImage, giftest::trailer}), {.Comments = true, .GIFExtensions = 1}},
        {"thorough with ICC kept", cat({kHead, kICC, kText, kImage, giftest::trailer}),
         cat({kHead, kICC, kImage, giftest::trailer}), {.GIFExtensions = 1}, {.KeepICC = true, .Thorough = true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CleanResult r = Clean(Context::Background(), row.input, row.options);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, row.expected);
        EXPECT_EQ(r.report.Format, "gif");
        EXPECT_EQ(r.report.Removed, row.removed);
        EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(row.expected.size()));
        // The Kept part of the report is present only when at least one option is set.
        EXPECT_EQ(r.report.Kept.has_value(), row.options.any());

        InfoResult info = InfoBytes(Context::Background(), row.input);
        ASSERT_FALSE(info.error) << info.error.message();
        // Inspection takes no options and counts what default cleaning would remove. Thorough rows
        // also lose plain text, controls or the profile, so their counts are not comparable with
        // it.
        if (!row.options.any()) {
            EXPECT_EQ(info.info.GIFExtensions, row.removed.GIFExtensions);
        }

        // Cleaning has to be idempotent: its own output, cleaned with the same options, must come
        // back unchanged.
        CleanResult second = Clean(Context::Background(), r.output, row.options);
        ASSERT_FALSE(second.error);
        EXPECT_EQ(second.output, r.output);
    }
}

// Thorough cleaning writes graphic control and loop extensions in their
// canonical form: text hidden in further sub-blocks, or past the fields of
// the first one, goes; the delay, disposal, transparency and loop count stay.
TEST(GIFClean, ThoroughWritesAnimationExtensionsCanonically) {
    // Spells an extension out byte by byte, for shapes whose length byte does not match the usual
    // fields.
    auto raw = [](std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); };
    // Lengthens an extension's chain: with the zero terminator removed, the sub-blocks appended
    // here are read as part of the same extension instead of as a new block.
    auto withText = [](Bytes extension, std::string_view text) {
        extension.pop_back();  // the terminator
        return cat({extension, giftest::subBlocks(giftest::text(text))});
    };
    // A delay of 300 needs both bytes of its little-endian field: 44 + 1 * 256 = 300. The
    // handwritten control in the rows below uses the same 44, 1 and so must reduce to exactly this
    // extension.
    const Bytes kGCE300 = giftest::graphicControl(300);
    const Bytes kLoop7 = giftest::loop(7);
    // A loop extension whose data sub-block runs past the loop count.
    const Bytes longLoop = giftest::application("NETSCAPE2.0", cat({{1, 7, 0}, giftest::text("where I was")}));
    // The buffering sub-block (02 and four bytes) ahead of the loop count.
    const Bytes bufferFirst = [&] {
        Bytes b = giftest::application("NETSCAPE2.0", {2, 0, 0, 1, 0});
        // Without the terminator, the next bytes continue the chain: length 3, identifier 1, the
        // count 7 as 7, 0, and a new terminator 0.
        b.pop_back();
        return cat({b, {3, 1, 7, 0, 0}});
    }();
    struct Row {
        const char* name;
        Bytes extensions;  // between the header and the image
        Bytes expected;
        // Counts only extensions dropped whole. One that is merely cut back to its canonical form
        // leaves this at 0 and shows up in the also list instead.
        std::int64_t removed = 0;
        std::vector<std::string> also = {};
        // Rows that leave this out run in thorough mode. The last row passes an explicit {}, which
        // replaces this initializer and so selects default cleaning.
        CleanOptions options{.Thorough = true};
    };
    // A control or loop extension is rewritten when its required fields can be read, and dropped
    // when they cannot. A control with a 3-byte sub-block, or a loop extension with only the
    // buffering sub-block, therefore counts as 1 removed. In the plain-text row the first control
    // and the text make 2, and the second control survives, trimmed, because the image follows it.
    const std::vector<Row> rows = {
        {"canonical forms stay as they are", cat({kLoop7, kGCE300}), cat({kLoop7, kGCE300})},
        {"control with a text sub-block", withText(kGCE300, "Anna, Rue Oberkampf"), kGCE300, 0,
         {"extra extension data"}},
        {"control whose sub-block is longer than its fields",
         raw({0x21, 0xF9, 9, 0x04, 44, 1, 0, 's', 'e', 'c', 'r', 't', 0}), kGCE300, 0, {"extra extension data"}},
        {"control without its four fields", cat({raw({0x21, 0xF9, 3, 1, 2, 3, 0}), kGCE300}), kGCE300, 1,
         {"extra extension data"}},
        {"loop with a text sub-block", withText(kLoop7, "secret"), kLoop7, 0, {"extra extension data"}},
        {"loop whose sub-block runs past the count", longLoop, kLoop7, 0, {"extra extension data"}},
        {"loop count after a buffering sub-block", bufferFirst, kLoop7, 0, {"extra extension data"}},
        {"loop extension without a loop count", giftest::application("NETSCAPE2.0", {2, 0, 0, 1, 0}), {}, 1,
         {"extra extension data"}},
        {"ANIMEXTS1.0 keeps its identifier",
         withText(giftest::application("ANIMEXTS1.0", {1, 7, 0}), "note"),
         giftest::application("ANIMEXTS1.0", {1, 7, 0}), 0, {"extra extension data"}},
        // A rewritten control is held like any other until the next image
        // shows that it governs no plain text.
        {"rewritten control held over a rewritten loop",
         cat({withText(kGCE300, "a"), withText(kLoop7, "b"), kGCE300}), cat({kGCE300, kLoop7, kGCE300}), 0,
         {"extra extension data"}},
        {"rewritten control goes with its plain text",
         cat({withText(kGCE300, "a"), kText, withText(kGCE300, "b")}), kGCE300, 2,
         {"extra extension data", "plain text"}},
        {"default cleaning keeps them byte for byte", cat({withText(kLoop7, "b"), withText(kGCE300, "a")}),
         cat({withText(kLoop7, "b"), withText(kGCE300, "a")}), 0, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes input = cat({kHead, row.extensions, kImage, giftest::trailer});
        const Bytes expected = cat({kHead, row.expected, kImage, giftest::trailer});
        CleanResult r = Clean(Context::Background(), input, row.options);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.output, expected);
        EXPECT_EQ(r.report.Removed.GIFExtensions, row.removed);
        EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(expected.size()));
        if (row.options.any()) {
            ASSERT_TRUE(r.report.Kept);
            // The comparison covers order as well as content: "extra extension data" has to come
            // before "plain text".
            EXPECT_EQ(r.report.Kept->AlsoRemoved, row.also);
        }
        CleanResult second = Clean(Context::Background(), r.output, row.options);
        ASSERT_FALSE(second.error) << second.error.message();
        EXPECT_EQ(second.output, r.output);
        // Canonical extensions must be a fixed point, so the second pass may not report anything
        // as removed.
        EXPECT_EQ(second.report.Removed, Removed{});
    }
}

// Damaged block structure must be refused by both cleaning and inspection, with a message that
// tells which part broke.
TEST(GIFClean, RefusesBrokenBlocks) {
    struct Row {
        const char* name;
        Bytes input;
        const char* message;
    };
    Bytes cut = cat({kHead, kImage});
    // Three bytes take the image's terminator and the end of its data, so the last sub-block's
    // length reaches past the end of the input.
    cut.resize(cut.size() - 3);
    // The short screen descriptor row still has a complete GIF89a signature, so it is recognised
    // as a GIF and fails as a malformed one. The short image descriptor has its 0x2C separator but
    // only two of the nine bytes that must follow.
    const std::vector<Row> rows = {
        {"no trailer", cat({kHead, kImage}), "GIF ends before its trailer"},
        {"sub-block runs past the end", cut, "truncated GIF sub-block"},
        {"unknown block", cat({kHead, {0x99}, giftest::trailer}), "unknown GIF block"},
        {"colour table cut short", Bytes(kHead.begin(), kHead.end() - 2), "truncated GIF colour table"},
        {"screen descriptor cut short", giftest::text("GIF89a\x04"), "truncated GIF header"},
        {"image descriptor cut short", cat({kHead, {0x2C, 0, 0}}), "truncated GIF image descriptor"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CleanResult r = Clean(Context::Background(), row.input);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error.is(ErrMalformedImage)) << r.error.message();
        // A substring match lets the error carry further context around the text that is checked.
        EXPECT_NE(r.error.message().find(row.message), std::string::npos) << r.error.message();
        EXPECT_TRUE(InfoBytes(Context::Background(), row.input).error);
    }
}

TEST(GIFClean, InspectionFlagsAndDecodesXMP) {
    Bytes in = cat({kHead, giftest::comment("c"), kXMP, kICC, kImage, giftest::trailer});
    DetailedInfoResult r = InfoBytesDetailed(Context::Background(), in);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.info.Format, "gif");
    EXPECT_TRUE(r.info.HasComments);
    EXPECT_TRUE(r.info.HasXMP);
    EXPECT_TRUE(r.info.HasICCP);
    EXPECT_FALSE(r.info.HasEXIF);
    // The comment and the XMP block make 2. The colour profile sets HasICCP but is not counted, in
    // line with default cleaning keeping it.
    EXPECT_EQ(r.info.GIFExtensions, 2);
    // An ASSERT, because the next line dereferences XMPData and must not run when it is absent.
    ASSERT_TRUE(r.info.XMPData);
    EXPECT_EQ(r.info.XMPData->RawXML, "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>");
}

}  // namespace
}  // namespace quorlix
