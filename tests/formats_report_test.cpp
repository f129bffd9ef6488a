// The console reports of HEIF/AVIF and GIF files: the clean report and the
// inspection add their count as a last line (text) or last member (JSON).
// The text inspection of the formats beyond JPEG, PNG and WebP shows only
// the lines that apply to the format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "gif_builder.hpp"
#include "heif_builder.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

// Runs the command line in process and returns what it wrote to standard output. The program name
// goes in first because cli::run takes the arguments with it in front. A non-zero exit code fails
// the test but does not stop it, and the failure then shows the text of the error stream.
std::string runCLI(std::vector<std::string> args) {
    std::ostringstream out, err;
    args.insert(args.begin(), "quorlix");
    int code = cli::run(args, out, err);
    EXPECT_EQ(code, 0) << err.str();
    return out.str();
}

// The size test has to come first: for a text shorter than the tail, the unsigned subtraction
// would wrap round and compare would throw std::out_of_range.
bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each input carries exactly one thing to remove: the HEIF file an Exif item that refers to the
// hvc1 item, the GIF one comment extension. That is why the counts are 1 before cleaning and 0
// after it.
TEST(FormatsReport, CountsCloseTheReports) {
    heiftest::File heif;
    heif.items = {{1, "hvc1", "", {1, 2, 3}, 0, std::nullopt, 1}, {2, "Exif", "", heiftest::exifPayload(), 0, std::nullopt, 1}};
    heif.references = {{"cdsc", 2, {1}}};
    const giftest::Bytes gif =
        giftest::cat({giftest::header(), giftest::comment("hi"), giftest::image(), giftest::trailer});

    // The infoText field holds everything after the format and size lines, while the other
    // expected texts are only the ends of their reports.
    struct Row {
        const char* name;
        const char* format;
        Bytes bytes;
        std::string cleanText, cleanJSON, infoText, infoJSON, cleanedInfoJSON;
    };
    // The expected ends start before the count, so they also fix its place. In the clean report
    // the JSON count closes with two braces, as the last member of a nested object; in the
    // inspection it closes with one, at the top level.
    const std::vector<Row> rows = {
        {"file.heic", "heif", heiftest::build(heif).bytes,
         "removed ICCP: false\nremoved PNG metadata chunks: 0\nremoved WebP metadata chunks: 0\n"
         "removed metadata items: 1\n",
         "\"iccp\":false,\"metadata_items\":1}}\n",
         "EXIF: yes\nXMP: no\nC2PA provenance: no\ncolour profile: no\nmetadata items and boxes cleaning removes: 1\n",
         "\"webp_chunks\":0,\"metadata_items\":1}\n", "\"metadata_items\":0}\n"},
        {"file.gif", "gif", gif, "removed WebP metadata chunks: 0\nremoved GIF extensions: 1\n",
         "\"iccp\":false,\"gif_extensions\":1}}\n",
         "XMP: no\ncomments: yes\nC2PA provenance: no\ncolour profile: no\nextensions cleaning removes: 1\n",
         "\"webp_chunks\":0,\"gif_extensions\":1}\n", "\"gif_extensions\":0}\n"},
    };
    // The process id keeps test runs that go on at the same time out of each other's directory.
    testfs::fs::path dir = testfs::fs::temp_directory_path() / ("quorlix-formats-" + std::to_string(::getpid()));
    testfs::fs::create_directories(dir);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string in = (dir / row.name).string(), out = (dir / ("clean-" + std::string(row.name))).string();
        testfs::writeFile(in, row.bytes);
        // This run has to come before the last check of the loop, which inspects the file written
        // here. The JSON run writes under another name and leaves that file alone.
        EXPECT_TRUE(endsWith(runCLI({in, out}), row.cleanText));
        EXPECT_TRUE(endsWith(runCLI({"-json", in, out + ".2"}), row.cleanJSON));
        // The whole inspection: only the lines of the format.
        EXPECT_EQ(runCLI({"-info", in}), "format: " + std::string(row.format) +
                                             "\ninput bytes: " + std::to_string(row.bytes.size()) + "\n" + row.infoText);
        EXPECT_TRUE(endsWith(runCLI({"-info", "-json", in}), row.infoJSON));
        // A cleaned file still reports its count, as 0; the member is not dropped.
        EXPECT_TRUE(endsWith(runCLI({"-info", "-json", out}), row.cleanedInfoJSON));
    }
    testfs::fs::remove_all(dir);
}

// The line names of a text report, in order.
std::vector<std::string> lineNames(const std::string& report) {
    std::vector<std::string> names;
    std::istringstream lines(report);
    // A line such as "input bytes: 12" gives "input bytes". Without a colon and space, find
    // returns npos and the whole line is kept, so a stray line shows up in the comparison.
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find(": ")));
    return names;
}

// Real files of each format: the text inspection holds the lines of that
// format and no line of another (no PNG chunk count on a movie).
TEST(FormatsReport, InspectionLinesOfRealFiles) {
    if (!testfs::haveCorpus()) GTEST_SKIP() << "corpus not present";
    const std::vector<std::string> heif = {"format", "input bytes", "EXIF", "XMP", "C2PA provenance", "colour profile",
                                           "metadata items and boxes cleaning removes"};
    const std::vector<std::string> movie = {"format", "input bytes", "XMP", "C2PA provenance", "colour profile",
                                            "metadata boxes cleaning blanks", "movie metadata"};
    struct Row {
        const char* file;
        std::vector<std::string> lines;  // without a last "note" line
    };
    // The JPEG row keeps the other wording, with "has" before the names, and lists the PNG and
    // WebP chunk counts although the file is neither.
    const Row rows[] = {
        {"mdx__heic_IMG_1034.heic", heif},
        {"mdx__avif_32Bit-72dpi-sRGB-800x600.avif", heif},
        {"mdx__gif_photoshop-8x12-32colors-alpha.gif",
         {"format", "input bytes", "XMP", "comments", "C2PA provenance", "colour profile",
          "extensions cleaning removes"}},
        {"c2pa-rs__sdk_tests_fixtures_sample1.jxl",
         {"format", "input bytes", "EXIF", "XMP", "C2PA provenance", "metadata boxes cleaning removes"}},
        {"c2pa-rs__sdk_tests_fixtures_test.tiff",
         {"format", "input bytes", "EXIF", "XMP", "IPTC", "comments", "C2PA provenance", "colour profile",
          "directory entries cleaning removes"}},
        {"mdx__mp4_with-gps.mp4", movie},
        {"mdx__mov_with-gps.mov", movie},
        {"mdx__jpg_Canon-IXUS-400.jpg",
         {"format", "input bytes", "has EXIF", "has XMP", "has IPTC", "has comments", "has C2PA", "has ICCP",
          "PNG metadata chunks", "WebP metadata chunks"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const testfs::fs::path path = testfs::corpusDir() / row.file;
        // A corpus without this file skips only its row; the other rows are still checked.
        if (!testfs::fs::is_regular_file(path)) continue;
        std::vector<std::string> names = lineNames(runCLI({"-info", path.string()}));
        if (!names.empty() && names.back() == "note") names.pop_back();
        // Comparing whole vectors catches a missing line, an extra one and a changed order alike.
        EXPECT_EQ(names, row.lines);
    }
}

}  // namespace
}  // namespace quorlix
