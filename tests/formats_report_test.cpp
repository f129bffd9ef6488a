// The console reports of HEIF/AVIF and GIF files: the clean report and the
// inspection add their count as a last line (text) or last member (JSON).
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "cli.hpp"
#include "gif_builder.hpp"
#include "heif_builder.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

std::string runCLI(std::vector<std::string> args) {
    std::ostringstream out, err;
    args.insert(args.begin(), "quorlix");
    int code = cli::run(args, out, err);
    EXPECT_EQ(code, 0) << err.str();
    return out.str();
}

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FormatsReport, CountsCloseTheReports) {
    heiftest::File heif;
    heif.items = {{1, "hvc1", "", {1, 2, 3}, 0, std::nullopt, 1}, {2, "Exif", "", heiftest::exifPayload(), 0, std::nullopt, 1}};
    heif.references = {{"cdsc", 2, {1}}};
    const giftest::Bytes gif =
        giftest::cat({giftest::header(), giftest::comment("hi"), giftest::image(), giftest::trailer});

    struct Row {
        const char* name;
        Bytes bytes;
        std::string cleanText, cleanJSON, infoText, infoJSON, cleanedInfoJSON;
    };
    const std::vector<Row> rows = {
        {"file.heic", heiftest::build(heif).bytes, "removed ICCP: false\nremoved PNG metadata chunks: 0\n"
                                                   "removed WebP metadata chunks: 0\nremoved metadata items: 1\n",
         "\"iccp\":false,\"metadata_items\":1}}\n", "WebP metadata chunks: 0\nmetadata items: 1\n",
         "\"webp_chunks\":0,\"metadata_items\":1}\n", "\"metadata_items\":0}\n"},
        {"file.gif", gif, "removed WebP metadata chunks: 0\nremoved GIF extensions: 1\n",
         "\"iccp\":false,\"gif_extensions\":1}}\n", "WebP metadata chunks: 0\nGIF extensions: 1\n",
         "\"webp_chunks\":0,\"gif_extensions\":1}\n", "\"gif_extensions\":0}\n"},
    };
    testfs::fs::path dir = testfs::fs::temp_directory_path() / ("quorlix-formats-" + std::to_string(::getpid()));
    testfs::fs::create_directories(dir);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string in = (dir / row.name).string(), out = (dir / ("clean-" + std::string(row.name))).string();
        testfs::writeFile(in, row.bytes);
        EXPECT_TRUE(endsWith(runCLI({in, out}), row.cleanText));
        EXPECT_TRUE(endsWith(runCLI({"-json", in, out + ".2"}), row.cleanJSON));
        EXPECT_TRUE(endsWith(runCLI({"-info", in}), row.infoText));
        EXPECT_TRUE(endsWith(runCLI({"-info", "-json", in}), row.infoJSON));
        EXPECT_TRUE(endsWith(runCLI({"-info", "-json", out}), row.cleanedInfoJSON));
    }
    testfs::fs::remove_all(dir);
}

}  // namespace
}  // namespace quorlix
