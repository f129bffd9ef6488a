// Files inside files: what the one call gives back for each kind of payload,
// and the depth limit, memory budget and context the whole nesting shares.
#include <gtest/gtest.h>

#include <string>

#include "engine/nested.hpp"
#include "sample_images.hpp"

namespace quorlix {
namespace {

// The reference result for a payload cleaned outside any container, with default options. EXPECT
// does not stop the test, so after a failure the caller still goes on with whatever output came
// back.
Bytes cleanedAlone(const Bytes& input) {
    CleanResult r = Clean(Context::Background(), input);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.output;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + '\n';
    return out;
}

TEST(Nested, EachKindOfPayload) {
    const Bytes photo = samples::sampleJPEG();
    const Bytes clean = cleanedAlone(photo);
    Bytes broken = photo;
    // Only the first 40 bytes stay: enough of the start to be taken for a JPEG, too few to parse,
    // so the call must end in ErrMalformedImage.
    broken.resize(40);
    const Bytes text{'h', 'e', 'l', 'l', 'o'};

    struct Case {
        const char* what;
        // Points at one of the locals above, which outlive the table; the address also serves to
        // pick out the damaged case in the loop.
        const Bytes* payload;
        const char* name;
        bool recognised, cleaned;
        const char* line;  // the start of the first line, or of the error
    } cases[] = {
        {"photo with a position", &photo, "word/media/image1.jpeg", true, true,
         "word/media/image1.jpeg: EXIF (with a GPS position), XMP"},
        {"photo already clean", &clean, "Pictures/a.jpg", true, false, "Pictures/a.jpg: nothing to remove"},
        {"unknown payload", &text, "customXml/item1.bin", false, false,
         "customXml/item1.bin: kept as it is (not a format quorlix cleans)"},
        {"unnamed unknown payload", &text, "", false, false, "a payload of type image/jpeg: kept as it is"},
        {"damaged photo", &broken, "img.jpg", true, false, "img.jpg: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new scope for each case, gone before the next one opens, so no case starts with budget
        // already used by another.
        NestingScope nesting(Context::Background(), CleanOptions{});
        // The declared type is image/jpeg even for the plain text, which must still come back
        // unrecognised: the bytes decide, and the type only labels a payload that has no name.
        EmbeddedResult r = nesting.clean({*c.payload, c.name, "image/jpeg"});
        if (c.payload == &broken) {
            ASSERT_TRUE(r.error);
            EXPECT_TRUE(r.error.is(ErrMalformedImage)) << r.error.message();
            // rfind with position 0 can match only at the start, so a result of 0 means the
            // message begins with the payload's name.
            EXPECT_EQ(r.error.message().rfind(c.line, 0), 0u) << r.error.message();
            continue;
        }
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.recognised, c.recognised);
        EXPECT_EQ(r.cleaned, c.cleaned);
        // Must be an ASSERT, since the next check reads lines[0].
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0].rfind(c.line, 0), 0u) << joined(r.lines);
        if (c.cleaned) {
            EXPECT_EQ(r.output, clean) << "the payload is cleaned exactly as on its own";
            EXPECT_EQ(r.report.Format, "jpeg");
        } else {
            // When nothing was changed the output is empty, not a copy of the input, so a caller
            // has to look at cleaned before using it.
            EXPECT_TRUE(r.output.empty());
        }
    }
}

TEST(Nested, OptionsReachThePayload) {
    const Bytes photo = samples::sampleJPEG();
    CleanOptions keep;
    keep.KeepICC = true;
    NestingScope nesting(Context::Background(), keep);
    EmbeddedResult r = nesting.clean({photo, "a.jpg", {}});
    ASSERT_FALSE(r.error) << r.error.message();
    // Same photo and same options without a scope: output and report must both match, which shows
    // that nesting passes the options on unchanged.
    CleanResult alone = Clean(Context::Background(), photo, keep);
    EXPECT_EQ(r.output, alone.output);
    EXPECT_EQ(r.report, alone.report);
}

TEST(Nested, LimitsOfTheWholeNesting) {
    const Bytes photo = samples::sampleJPEG();
    const std::size_t out = cleanedAlone(photo).size();
    auto [cancelled, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before any scope is opened, so the last case meets a context that has already
    // ended.
    cancel();

    struct Case {
        const char* what;
        // Each budget is one byte short. If the photo were 1000 bytes and its cleaned copy 900,
        // the third case would allow 1899: the first payload fits, but the second fails because
        // the first still counts.
        NestingLimits limits;
        Context ctx;
        int cleans;            // payloads cleaned in turn; the last one fails
        const char* message;   // part of the failure's message
    } cases[] = {
        {"too deep", {0, NestingBudgetBytes}, Context::Background(), 1, "nested deeper than 0 containers"},
        {"payload over the budget", {NestingDepthLimit, photo.size() - 1}, Context::Background(), 1,
         "bytes together"},
        {"budget spent by earlier payloads", {NestingDepthLimit, photo.size() + out - 1}, Context::Background(), 2,
         "bytes together"},
        {"context ended", {}, cancelled, 1, "canceled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Opened outside the inner loop on purpose: the payloads of one case must draw on the same
        // budget.
        NestingScope nesting(c.ctx, CleanOptions{}, c.limits);
        for (int i = 1; i <= c.cleans; ++i) {
            EmbeddedResult r = nesting.clean({photo, "a.jpg", {}});
            if (i < c.cleans) {
                ASSERT_FALSE(r.error) << r.error.message();
                continue;
            }
            ASSERT_TRUE(r.error);
            EXPECT_NE(r.error.message().find(c.message), std::string::npos) << r.error.message();
            EXPECT_TRUE(r.output.empty());
        }
    }
}

TEST(Nested, AScopeOpenedInsideAnotherSharesItsBudget) {
    const Bytes photo = samples::sampleJPEG();
    // Must stay alive while inner is in use. Its budget is one byte less than the photo, so the
    // failure below can come only from this limit, as the default limits let the same photo
    // through in the tests above.
    NestingScope outer(Context::Background(), CleanOptions{}, {NestingDepthLimit, photo.size() - 1});
    NestingScope inner(Context::Background(), CleanOptions{});  // its own limits are not taken
    // Opening a scope inside another does not by itself count as a level of nesting.
    EXPECT_EQ(inner.depth(), 0u);
    EmbeddedResult r = inner.clean({photo, "a.jpg", {}});
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.message().find("bytes together"), std::string::npos) << r.error.message();
}

TEST(Nested, FindingsNameTheInnerFile) {
    NestingScope nesting(Context::Background(), CleanOptions{});
    Findings f = nesting.findings({samples::sampleJPEG(), "word/media/image1.jpeg", "image/jpeg"});
    ASSERT_FALSE(f.Items.empty());
    bool location = false;
    for (const Finding& item : f.Items) {
        EXPECT_EQ(item.Container.rfind("word/media/image1.jpeg: ", 0), 0u) << item.Container;
        // Gathers over the whole loop, so one location finding among the items is enough.
        location |= item.Category == FindingCategory::Location;
    }
    EXPECT_TRUE(location);

    // A payload of unknown format is no error here: it gives no items and a single note that names
    // it.
    Findings unknown = nesting.findings({Bytes{'x'}, "data.bin", {}});
    EXPECT_TRUE(unknown.Items.empty());
    ASSERT_EQ(unknown.Notes.size(), 1u);
    EXPECT_EQ(unknown.Notes[0], "data.bin: not read (not a format quorlix reads)");
}

}  // namespace
}  // namespace quorlix
