#include <gtest/gtest.h>

#include "internal.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

using namespace std::string_view_literals;

// The fields Info and DetailedInfo share must agree, and the detailed record
// of a PNG or WebP file never carries decoded data.
void expectSameFacts(const InfoResult& quick, const DetailedInfoResult& detailed) {
    EXPECT_EQ(quick.error.message(), detailed.error.message());
    EXPECT_EQ(quick.info, static_cast<const Info&>(detailed.info));
    EXPECT_FALSE(detailed.info.EXIFData);
    EXPECT_FALSE(detailed.info.XMPData);
    EXPECT_FALSE(detailed.info.IPTCData);
}

// ---- WebP ---------------------------------------------------------------------

TEST(WebPInfo, CountsTheThreeMetadataChunks) {
    using webp::bytes;
    using webp::chunk;
    const Bytes image = webp::vp8lSolid(2, 2, 0xff000000);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        bool exif, xmp, icc;
        std::int64_t count;
    };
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
    const Bytes header = webp::bytes("RIFF\0\0\0\0WEBP"sv);
    struct Case {
        Bytes in;
        const char* message;
    };
    Bytes stray = webp::file({webp::vp8lSolid(2, 2, 0xff000000)});
    stray.insert(stray.end(), {1, 2, 3});
    Bytes noPad = header;
    for (std::uint8_t b : webp::chunkHeader("ZZZZ", 1)) noPad.push_back(b);
    noPad.push_back('a');
    const std::vector<Case> cases = {
        {stray, "malformed image: truncated WebP chunk header"},
        {noPad, "malformed image: invalid WebP chunk length"},
    };
    for (const auto& c : cases) {
        InfoResult quick = infoWebP(Context::Background(), c.in);
        EXPECT_EQ(quick.error.message(), c.message);
        EXPECT_EQ(quick.info, Info{});
        expectSameFacts(quick, infoWebPDetailed(Context::Background(), c.in));
        EXPECT_EQ(cleanWebP(Context::Background(), c.in).error.message(), c.message);
    }
}

}  // namespace
}  // namespace quorlix
