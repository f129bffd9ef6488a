// Inspection of the real files of the corpus, checked against exiftool: where
// a presence flag and an exiftool group mean the same thing, they must agree.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "quorlix/quorlix.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

// The family-1 groups exiftool reports for each file, from one batch run.
std::map<std::string, std::set<std::string>> exiftoolGroups(const std::vector<fs::path>& files) {
    std::string command = "exiftool -j -G1 -a -u -q -q";
    for (const fs::path& f : files) command += " '" + f.string() + "'";
    const std::string json = testfs::commandOutput(command);
    // One object per file, each opening with its "SourceFile" member.
    std::map<std::string, std::set<std::string>> groups;
    static const std::regex source("\"SourceFile\": \"([^\"]*)\"");
    static const std::regex key("\"([A-Za-z0-9_-]+):[A-Za-z0-9_-]+\":");
    std::vector<std::pair<std::size_t, std::string>> starts;
    for (std::sregex_iterator it(json.begin(), json.end(), source), end; it != end; ++it)
        starts.emplace_back(static_cast<std::size_t>(it->position()), (*it)[1].str());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::size_t stop = i + 1 < starts.size() ? starts[i + 1].first : json.size();
        std::string object = json.substr(starts[i].first, stop - starts[i].first);
        std::set<std::string>& g = groups[starts[i].second];
        for (std::sregex_iterator it(object.begin(), object.end(), key), end; it != end; ++it)
            g.insert((*it)[1].str());
        // The JPEG comment is a tag of the File group.
        if (object.find("\"File:Comment\":") != std::string::npos) g.insert("Comment");
    }
    return groups;
}

bool anyWithPrefix(const std::set<std::string>& groups, std::string_view prefix) {
    for (const std::string& g : groups)
        if (g.rfind(prefix, 0) == 0) return true;
    return false;
}

struct Flag {
    const char* name;
    bool DetailedInfo::*field;
    // Whether exiftool shows the same thing, from its groups.
    bool (*exiftool)(const std::set<std::string>&);
    std::set<std::string> formats;  // where the two notions coincide
};

const Flag flags[] = {
    {"EXIF", &DetailedInfo::HasEXIF,
     [](const std::set<std::string>& g) { return g.count("IFD0") || g.count("ExifIFD") || g.count("GPS") > 0; },
     {"jpeg", "png", "webp"}},
    // PNG text chunks count as XMP whatever their keyword: no exiftool group
    // means the same.
    {"XMP", &DetailedInfo::HasXMP, [](const std::set<std::string>& g) { return anyWithPrefix(g, "XMP"); },
     {"jpeg", "webp"}},
    {"IPTC", &DetailedInfo::HasIPTC,
     [](const std::set<std::string>& g) { return g.count("IPTC") || g.count("Photoshop") > 0; }, {"jpeg"}},
    {"comments", &DetailedInfo::HasComments, [](const std::set<std::string>& g) { return g.count("Comment") > 0; },
     {"jpeg"}},
    {"C2PA", &DetailedInfo::HasC2PA, [](const std::set<std::string>& g) { return g.count("JUMBF") > 0; },
     {"jpeg", "png"}},
    // JPEG ICC profiles are kept and not reported.
    {"ICC", &DetailedInfo::HasICCP, [](const std::set<std::string>& g) { return anyWithPrefix(g, "ICC"); },
     {"png", "webp"}},
};

TEST(InfoCorpus, PresenceFlagsAgreeWithExiftool) {
    std::vector<fs::path> files = testfs::corpusFiles({".jpg", ".jpeg", ".png", ".webp"});
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    if (!testfs::haveCommand("exiftool")) GTEST_SKIP() << "exiftool not installed";
    const auto groups = exiftoolGroups(files);

    int compared = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        DetailedInfoResult r = InfoFileDetailed(Context::Background(), file);
        if (r.error) continue;  // refused files are covered by the cleaning tests
        auto found = groups.find(file.string());
        ASSERT_NE(found, groups.end()) << "exiftool did not report the file";
        for (const Flag& flag : flags) {
            if (!flag.formats.count(r.info.Format)) continue;
            ++compared;
            const bool ours = r.info.*flag.field;
            const bool theirs = flag.exiftool(found->second);
            EXPECT_EQ(ours, theirs) << flag.name << ": inspection says " << ours << ", exiftool " << theirs;
        }
        // Quick inspection reports the same flags, but for JPEG APP2/APP3
        // segments, which it counts as both EXIF and XMP.
        InfoResult quick = InfoFile(Context::Background(), file);
        ASSERT_FALSE(quick.error);
        if (r.info.Format != "jpeg") {
            EXPECT_EQ(quick.info, static_cast<const Info&>(r.info));
        }
    }
    if (compared == 0) GTEST_SKIP() << "no file could be inspected";
}

}  // namespace
}  // namespace quorlix
