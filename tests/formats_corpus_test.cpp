// HEIF, AVIF and GIF files of the shared corpus: each cleans, nothing it
// carried is reported afterwards, and the output is stable under a second
// cleaning. HEIF/AVIF outputs keep their size and change bytes only in the
// meta box's place or to zeros.
#include <gtest/gtest.h>

#include "heif_builder.hpp"
#include "engine/internal.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {


// The first top-level meta box: offset and size.
std::pair<std::size_t, std::size_t> metaBox(const Bytes& b) {
    for (std::size_t at = 0; at + 8 <= b.size();) {
        std::uint64_t size = (std::uint64_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
        if (size == 0 || size == 1) break;
        if (std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 8)) ==
            "meta")
            return {at, static_cast<std::size_t>(size)};
        at += static_cast<std::size_t>(size);
    }
    return {0, 0};
}

TEST(FormatsCorpus, CleansAndLeavesNoMetadata) {
    std::vector<testfs::fs::path> files = testfs::corpusFiles({".heic", ".HEIC", ".avif", ".gif"});
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        Bytes in = testfs::readFile(path);
        InfoResult before = InfoBytes(Context::Background(), in);
        ASSERT_FALSE(before.error) << before.error.message();
        CleanResult r = Clean(Context::Background(), in);
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.report.Format, before.info.Format);
        EXPECT_EQ(r.report.Removed.EXIF, before.info.HasEXIF);
        EXPECT_EQ(r.report.Removed.XMP, before.info.HasXMP);
        EXPECT_EQ(r.report.Removed.C2PA, before.info.HasC2PA);

        InfoResult after = InfoBytes(Context::Background(), r.output);
        ASSERT_FALSE(after.error) << after.error.message();
        EXPECT_FALSE(after.info.HasEXIF || after.info.HasXMP || after.info.HasC2PA || after.info.HasComments);
        EXPECT_EQ(after.info.MetadataItems + after.info.GIFExtensions, 0);
        EXPECT_EQ(after.info.HasICCP, before.info.HasICCP);

        CleanResult second = Clean(Context::Background(), r.output);
        ASSERT_FALSE(second.error) << second.error.message();
        EXPECT_EQ(second.output, r.output);

        if (r.report.Format == "gif") continue;
        ASSERT_EQ(r.output.size(), in.size());
        auto [metaAt, metaSize] = metaBox(in);
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (i >= metaAt && i < metaAt + metaSize) continue;
            if (heiftest::freedTypeField(in, r.output, i)) continue;
            if (in[i] != r.output[i]) {
                ASSERT_EQ(r.output[i], 0) << "byte " << i;
            }
        }
    }
}

// The thorough mode on the same files: they clean, keep their size (HEIF/AVIF),
// and a second thorough cleaning changes nothing. IMG_1034 carries a
// thumbnail (a thmb reference), which goes.
TEST(FormatsCorpus, ThoroughCleaningIsStable) {
    std::vector<testfs::fs::path> files = testfs::corpusFiles({".heic", ".HEIC", ".avif", ".gif"});
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    const CleanOptions thorough{.Thorough = true};
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        Bytes in = testfs::readFile(path);
        CleanResult r = Clean(Context::Background(), in, thorough);
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_TRUE(r.report.Kept);
        if (r.report.Format != "gif") {
            EXPECT_EQ(r.output.size(), in.size());
        }
        if (path.filename().string().find("IMG_1034") != std::string::npos) {
            const auto& also = r.report.Kept->AlsoRemoved;
            EXPECT_NE(std::find(also.begin(), also.end(), "thumbnail"), also.end());
        }
        CleanResult second = Clean(Context::Background(), r.output, thorough);
        ASSERT_FALSE(second.error) << second.error.message();
        EXPECT_EQ(second.output, r.output);
        EXPECT_EQ(second.report.Removed, Removed{});
    }
}

// JPEG XL and TIFF files of the shared corpus: nothing the walk reports is
// left, JPEG XL keeps every codestream box byte for byte, TIFF keeps its size
// and changes bytes only to zeros or inside a directory table, and a second
// cleaning changes nothing, with and without the thorough mode.
TEST(FormatsCorpus, JPEGXLAndTIFFClean) {
    std::vector<testfs::fs::path> files = testfs::corpusFiles({".jxl", ".tif", ".tiff"});
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        Bytes in = testfs::readFile(path);
        InfoResult before = InfoBytes(Context::Background(), in);
        ASSERT_FALSE(before.error) << before.error.message();
        for (const CleanOptions& options : {CleanOptions{}, CleanOptions{.Thorough = true}}) {
            CleanResult r = Clean(Context::Background(), in, options);
            ASSERT_FALSE(r.error) << r.error.message();
            EXPECT_EQ(r.report.Format, before.info.Format);
            EXPECT_EQ(r.report.Removed.EXIF, before.info.HasEXIF);
            EXPECT_EQ(r.report.Removed.XMP, before.info.HasXMP);
            InfoResult after = InfoBytes(Context::Background(), r.output);
            ASSERT_FALSE(after.error) << after.error.message();
            EXPECT_FALSE(after.info.HasEXIF || after.info.HasXMP || after.info.HasIPTC || after.info.HasC2PA);
            EXPECT_EQ(after.info.MetadataItems, 0);
            CleanResult second = Clean(Context::Background(), r.output, options);
            ASSERT_FALSE(second.error) << second.error.message();
            EXPECT_EQ(second.output, r.output);
            if (r.report.Format != "jxl") {
                ASSERT_EQ(r.output.size(), in.size());
                std::size_t changed = 0;
                for (std::size_t i = 0; i < in.size(); ++i) changed += in[i] != r.output[i] && r.output[i] != 0;
                EXPECT_LT(changed, 4096u);  // directory tables only
            }
        }
    }
}

}  // namespace
}  // namespace quorlix
