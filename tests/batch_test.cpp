// The batch forms: the walk rules, each form on real folder trees, the
// outcomes and exit codes, JSON Lines, and a stop by signal in the middle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/walk.hpp"
#include "batch/worker.hpp"
#include "cli.hpp"
#include "console_run.hpp"
#include "report/json.hpp"
#include "report/quote.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the started
// program gets the environment of the tests.
extern char** environ;

namespace quorlix::cli {
namespace {

namespace fs = std::filesystem;
using testfs::readFile;
using testfs::TempDir;
using testfs::writeFile;
using Bytes = std::vector<std::uint8_t>;

using Outcome = ConsoleOutcome;

// Runs the batch inside the test process and returns its exit code and both outputs. The tests
// that end by a signal cannot use this, as the signal would end the tests as well; they start the
// built program instead.
Outcome runBatch(std::vector<std::string> args) {
    args.insert(args.begin(), "quorlix");
    return runConsole(args);
}

Bytes cleaned(const Bytes& image) { return Clean(Context::Background(), image).output; }

// A JPEG that starts well and breaks off inside its metadata.
Bytes brokenJPEG() {
    // A third of the sample keeps the opening bytes, so the file is still recognized as a JPEG and
    // fails as malformed. Unrecognized bytes would be skipped in a walk instead.
    Bytes jpeg = samples::sampleJPEG();
    jpeg.resize(jpeg.size() / 3);
    return jpeg;
}

// Besides building trees, this puts original content back between the rounds of a test whose
// earlier round cleaned the file.
void makeFile(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    writeFile(path, bytes);
}

// Sets an old modification time, so a rewrite would show.
void age(const fs::path& path) {
    // One year is 24 * 365 = 8760 hours. The distance is large enough to tell a rewrite apart even
    // where a file system stores times coarsely.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

// getline drops the line break, and a break at the very end adds no empty entry: "a\nb\n" gives
// two lines, while "a\n\nb" gives three with an empty one between.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The line of `text` about `path`, or "".
std::string lineAbout(const std::string& text, const fs::path& path) {
    // The ": " after the path keeps a.jpg from matching a line about a.jpg.txt. The path is
    // compared as it is, so a name that the output quotes is not found this way, and an empty
    // result may also mean that the file had no line.
    for (const std::string& line : lines(text))
        if (line.rfind(path.string() + ": ", 0) == 0) return line;
    return "";
}

// Tests call this after a run to show that nothing unfinished stays behind, also when the run
// failed or was interrupted. The root has to exist, or the iterator throws.
std::vector<std::string> temporaryFiles(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(".quorlix-", 0) == 0) found.push_back(entry.path().string());
    return found;
}

// ---- the walk -------------------------------------------------------------------------------

TEST(BatchWalk, Rules) {
    TempDir dir;
    const fs::path root = dir / "photos";
    // One zero byte is enough as content, since the walk selects by name and does not need a real
    // image. The names cover mixed case, a missing ending, a name that is just "jpg" without a
    // dot, hidden files and a hidden folder.
    for (const char* name : {"a.jpg", "B.JPG", "c.JpEg", "d.jpe", "e.JFIF", "f.png", "g.WebP", "h.gif", "i.txt",
                             "n.HEIC", "o.avif", "jpg", "noext", ".hidden.jpg", "sub/j.png", "sub/deeper/k.webp", ".private/l.jpg",
                             "outside/m.jpg"})
        makeFile(root / name, {0x00});
    // The first two links lie inside the tree, where the walk meets them and passes over them. The
    // next two lie outside it and are named as arguments, which makes the same kind of link
    // acceptable.
    fs::create_symlink(root / "a.jpg", root / "link.jpg");
    fs::create_symlink(root / "sub", root / "linked-folder");
    fs::create_symlink(root / "outside", dir / "named-folder-link");
    fs::create_symlink(root / "a.jpg", dir / "named-link.txt");
    // The order is by byte value, so the capital in B.JPG comes before a.jpg. Folders are sorted
    // among the files: outside/m.jpg stands between o.avif and the entries of "sub", and
    // sub/deeper comes before sub/j.png.
    const std::vector<std::string> walked = {"B.JPG",  "a.jpg",         "c.JpEg",            "d.jpe",
                                             "e.JFIF", "f.png",         "g.WebP",            "h.gif",
                                             "n.HEIC", "o.avif",        "outside/m.jpg",     "sub/deeper/k.webp",
                                             "sub/j.png"};

    struct Case {
        const char* name;
        bool recursive, hidden;
        std::string ext;  // "" for the default list
        std::vector<fs::path> args;
        std::vector<std::string> want;  // "path|mirror|named|failure"
    };
    // Builds what a walked file should look like. For sub/j.png that is the full path, the mirror
    // sub/j.png below the root, 0 for not named, and an empty failure after the last bar.
    auto under = [&](const std::vector<std::string>& names) {
        std::vector<std::string> want;
        for (const std::string& name : names) want.push_back((root / name).string() + "|" + name + "|0|");
        return want;
    };
    const std::string folderFailure = "is a folder: add -r to walk it";
    // A folder without -r and a missing path still arrive as items, with an empty mirror and a
    // failure text. A problem with one argument thus travels the same way as a file and does not
    // stop the walk of the others.
    const Case cases[] = {
        {"default endings in any case, nested folders, links passed over", true, false, "", {root}, under(walked)},
        {"hidden names too", true, true, "", {root},
         under({".hidden.jpg", ".private/l.jpg", "B.JPG", "a.jpg", "c.JpEg", "d.jpe", "e.JFIF", "f.png", "g.WebP",
                "h.gif", "n.HEIC", "o.avif", "outside/m.jpg", "sub/deeper/k.webp", "sub/j.png"})},
        {"other endings", true, false, "GIF,.txt", {root}, under({"h.gif", "i.txt"})},
        {"a named file is taken whatever its name", false, false, "", {root / "i.txt", root / ".hidden.jpg"},
         {(root / "i.txt").string() + "|i.txt|1|", (root / ".hidden.jpg").string() + "|.hidden.jpg|1|"}},
        {"a named link to a file is taken", false, false, "", {dir / "named-link.txt"},
         {(dir / "named-link.txt").string() + "|named-link.txt|1|"}},
        {"a named link to a folder is walked", true, false, "", {dir / "named-folder-link"},
         {(dir / "named-folder-link" / "m.jpg").string() + "|m.jpg|0|"}},
        {"a folder without -r", false, false, "", {root}, {root.string() + "||1|" + folderFailure}},
        {"a missing path", false, false, "", {dir / "missing.jpg"},
         {(dir / "missing.jpg").string() + "||1|stat " + (dir / "missing.jpg").string() +
          ": No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        batch::WalkRules rules;
        rules.recursive = c.recursive;
        rules.hidden = c.hidden;
        // An empty list makes parseEndings return false, so "" can stand for the default list in
        // the table of cases without hiding a real input.
        ASSERT_TRUE(batch::parseEndings(c.ext.empty() ? batch::defaultEndings : c.ext, rules.endings));
        std::vector<std::string> got;
        batch::Walker walker(
            rules,
            [&got](batch::Item item) {
                got.push_back(item.path.string() + "|" + item.mirror.string() + "|" + (item.named ? "1" : "0") + "|" +
                              item.failure.message());
            },
            [] { return false; });
        for (const fs::path& arg : c.args) walker.named(arg);
        // Comparing the vectors as a whole checks the order and the absence of extra items, not
        // just the presence of the expected ones.
        EXPECT_EQ(got, c.want);
    }
}

TEST(BatchWalk, EndingLists) {
    struct Case {
        const char* list;
        bool ok;
        std::vector<std::string> endings;
    };
    // Endings are brought to lower case with one leading dot, which the user may leave out, and
    // empty parts are dropped. In ".JPG,,.Png," two endings remain. In ",.," a lone dot counts as
    // empty too, so nothing remains and the list is refused.
    const Case cases[] = {
        {"jpg,png", true, {".jpg", ".png"}},
        {".JPG,,.Png,", true, {".jpg", ".png"}},
        {"tar.gz", true, {".tar.gz"}},
        {"", false, {}},
        {",.,", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> endings;
        EXPECT_EQ(batch::parseEndings(c.list, endings), c.ok) << c.list;
        EXPECT_EQ(endings, c.endings) << c.list;
    }
    // The list is given in the form parseEndings produces, lower case with the dot. The name may
    // be in any case, but the ending has to be its last part and something must stand before it.
    const std::vector<std::string> jpg{".jpg"};
    EXPECT_TRUE(batch::hasEnding("a.JPG", jpg));
    EXPECT_FALSE(batch::hasEnding(".jpg", jpg)) << "a name is more than its ending";
    EXPECT_FALSE(batch::hasEnding("a.jpg.txt", jpg));
    EXPECT_FALSE(batch::hasEnding("ajpg", jpg));
}

// ---- the forms ------------------------------------------------------------------------------

// A tree with each format carrying metadata, clean images, a file that is no
// image and a broken JPEG.
struct Tree {
    // Members are initialized in the order they are declared, so the folder must come before the
    // root and the root before the paths built from it. Moving a line up would build paths from
    // something not yet constructed.
    TempDir dir;
    fs::path root = dir / "photos";
    fs::path jpeg = root / "a.jpg", png = root / "sub/b.png", webp = root / "sub/deeper/c.webp";
    // The two files that are no images differ in their names: notes.jpg is taken by a walk and
    // then skipped, readme.txt is taken only when named or when -ext asks for its ending.
    fs::path cleanJPEG = root / "clean.jpg", notImage = root / "notes.jpg", text = root / "readme.txt";
    Bytes jpegBytes = samples::sampleJPEG(), pngBytes = samples::samplePNG(), webpBytes = samples::sampleWebP();
    Bytes cleanBytes = cleaned(samples::sampleJPEG()), notImageBytes{'h', 'i', '\n'};

    Tree() {
        makeFile(jpeg, jpegBytes);
        makeFile(png, pngBytes);
        makeFile(webp, webpBytes);
        makeFile(cleanJPEG, cleanBytes);
        makeFile(notImage, notImageBytes);
        makeFile(text, notImageBytes);
        // These two are aged because no in-place run should write them; their old times make an
        // unwanted rewrite visible even where the bytes would come out the same.
        age(cleanJPEG);
        age(notImage);
    }
};

TEST(Batch, InPlaceCleansWhatCarriesMetadataAndLeavesTheRest) {
    Tree t;
    ::chmod(t.jpeg.c_str(), 0640);
    // The times are read back after ageing rather than computed, so rounding by the file system
    // cannot cause a false difference.
    const auto cleanTime = fs::last_write_time(t.cleanJPEG);
    const auto notImageTime = fs::last_write_time(t.notImage);

    // With three workers the order of the lines is open, so the checks below look up each line by
    // its path.
    Outcome o = runBatch({"-inplace", "-r", "-j", "3", t.root.string()});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(readFile(t.jpeg), cleaned(t.jpegBytes));
    EXPECT_EQ(readFile(t.png), cleaned(t.pngBytes));
    EXPECT_EQ(readFile(t.webp), cleaned(t.webpBytes));
    // An in-place clean puts a new file in the place of the old one, so the permission bits have
    // to be carried over on purpose.
    EXPECT_EQ(testfs::modeOf(t.jpeg), 0640u) << "permission bits kept";
    EXPECT_EQ(readFile(t.cleanJPEG), t.cleanBytes);
    EXPECT_EQ(fs::last_write_time(t.cleanJPEG), cleanTime) << "a clean file is not rewritten";
    EXPECT_EQ(readFile(t.notImage), t.notImageBytes);
    EXPECT_EQ(fs::last_write_time(t.notImage), notImageTime);

    // The reported number must equal the difference in file size. The sizes are unsigned; the
    // subtraction holds because the cleaned sample is the smaller one.
    const std::int64_t jpegRemoved = static_cast<std::int64_t>(t.jpegBytes.size() - cleaned(t.jpegBytes).size());
    EXPECT_EQ(lineAbout(o.out, t.jpeg),
              t.jpeg.string() + ": cleaned: EXIF, XMP, IPTC, comments (" + std::to_string(jpegRemoved) +
                  " bytes removed)");
    EXPECT_EQ(lineAbout(o.out, t.cleanJPEG), t.cleanJPEG.string() + ": clean");
    EXPECT_EQ(lineAbout(o.out, t.notImage),
              t.notImage.string() + ": skipped: unsupported image format: magic bytes not recognized");
    EXPECT_EQ(lineAbout(o.out, t.text), "") << "walked names without an image ending are not taken";
    const std::vector<std::string> out = lines(o.out);
    // Five files and the summary make 6 lines. readme.txt adds none, so a seventh line would mean
    // that the walk took it.
    ASSERT_EQ(out.size(), 6u);
    // The comparison stops after the counts, leaving the remainder of the summary open.
    EXPECT_EQ(out.back().rfind("5 files: 3 cleaned, 1 clean, 1 skipped, 0 failed; ", 0), 0u) << out.back();
    EXPECT_TRUE(temporaryFiles(t.dir.path()).empty());

    // A second run finds nothing to do.
    o = runBatch({"-inplace", "-r", "-q", t.root.string()});
    EXPECT_EQ(o.code, 0);
    // With -q the lines about single files are gone and the summary alone is left.
    ASSERT_EQ(lines(o.out).size(), 1u) << o.out;
    // The three files cleaned by the first run now count as clean beside clean.jpg, which makes 4.
    // Cleaning its own output again must find nothing to remove.
    EXPECT_EQ(o.out.rfind("5 files: 0 cleaned, 4 clean, 1 skipped, 0 failed; 0 bytes removed; ", 0), 0u) << o.out;
}

// Many workers over more files than they are, for ThreadSanitizer builds.
TEST(Batch, ManyWorkers) {
    TempDir dir;
    const std::vector<Bytes> images = {samples::sampleJPEG(), samples::samplePNG(), samples::sampleWebP(),
                                       cleaned(samples::sampleJPEG())};
    const char* endings[] = {".jpg", ".png", ".webp", ".jpeg"};
    constexpr int files = 96;
    // The remainders spread the files over 7 folders and 4 kinds of image. File 10, for example,
    // becomes d3/f10.webp with the WebP sample, since 10 % 7 is 3 and 10 % 4 is 2.
    for (int i = 0; i < files; ++i)
        makeFile(dir / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + endings[i % 4]), images[i % 4]);
    // The order matters: -check has to come first, while there is still metadata to find and exit
    // code 1 to expect. Had it written anything, the -inplace run would have less to do.
    for (const char* form : {"-check", "-inplace"}) {
        Outcome o = runBatch({form, "-r", "-j", "16", dir.path().string()});
        EXPECT_EQ(o.code, form == std::string("-check") ? 1 : 0) << o.out;
        // One line for each file and one for the summary, 97 in all. Lines of different workers
        // running into each other, or a file taken twice, would change the count.
        EXPECT_EQ(lines(o.out).size(), static_cast<std::size_t>(files + 1));
    }
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(readFile(dir / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + endings[i % 4])),
                  cleaned(images[i % 4]))
            << i;
    // The output folder lies inside the walked folder while the workers fill it. A count of 97
    // shows that none of the fresh outputs were taken as inputs.
    Outcome o = runBatch({"-outdir", (dir / "out").string(), "-json", "-r", "-j", "16", dir.path().string()});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(lines(o.out).size(), static_cast<std::size_t>(files + 1));
}

TEST(Batch, AFailureInTheMiddleLetsTheRestGoOn) {
    Tree t;
    // The name sorts between b.png and the folder "deeper", so good files are handled both before
    // and after the broken one.
    const fs::path broken = t.root / "sub/broken.jpg";
    makeFile(broken, brokenJPEG());
    age(broken);
    const auto brokenTime = fs::last_write_time(broken);

    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        // The first round has cleaned these two, so they are put back to give the second round
        // real work around the failure. The PNG is not put back and is simply clean from then on.
        makeFile(t.jpeg, t.jpegBytes);
        makeFile(t.webp, t.webpBytes);
        Outcome o = runBatch({"-inplace", "-r", "-j", jobs, t.root.string()});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(readFile(broken), brokenJPEG()) << "the bad file is untouched";
        EXPECT_EQ(fs::last_write_time(broken), brokenTime);
        EXPECT_EQ(readFile(t.jpeg), cleaned(t.jpegBytes));
        EXPECT_EQ(readFile(t.webp), cleaned(t.webpBytes));
        const std::string line = lineAbout(o.out, broken);
        // Only the beginning is fixed. What follows "malformed image" depends on where the parser
        // gave up.
        EXPECT_EQ(line.rfind(broken.string() + ": failed: malformed image", 0), 0u) << line;
        // The spaces and the semicolon around the count keep "11 failed" from matching.
        EXPECT_NE(o.out.find(" 1 failed; "), std::string::npos) << o.out;
    }

    // One worker keeps the walking order: names sorted, folders where they sort.
    makeFile(t.jpeg, t.jpegBytes);
    // -check leaves the files alone, and one worker makes the order of the lines equal to the
    // order of the walk.
    Outcome o = runBatch({"-check", "-r", "-j", "1", t.root.string()});
    std::vector<std::string> order;
    // Cutting at the first ": " leaves the path of each line. The summary becomes a short entry of
    // its own, which the code below counts and then removes.
    for (const std::string& line : lines(o.out)) order.push_back(line.substr(0, line.find(": ")));
    // notes.jpg sorts before the folder "sub". Within "sub" the two files come before "deeper",
    // because b sorts before d.
    const std::vector<std::string> want = {t.jpeg.string(), t.cleanJPEG.string(), t.notImage.string(),
                                           t.png.string(),  broken.string(),      t.webp.string()};
    ASSERT_EQ(order.size(), want.size() + 1) << o.out;
    order.pop_back();
    EXPECT_EQ(order, want);
}

TEST(Batch, CheckWritesNothingAndSaysWhetherAnythingWasFound) {
    Tree t;
    Outcome o = runBatch({"-check", "-r", t.root.string()});
    // For -check, exit code 1 means that something was found, although nothing failed. A script
    // can thus use the code alone to learn whether cleaning is needed.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(readFile(t.jpeg), t.jpegBytes);
    EXPECT_EQ(readFile(t.png), t.pngBytes);
    EXPECT_EQ(lineAbout(o.out, t.png).rfind(t.png.string() + ": found: EXIF, XMP, comments, ICC profile, ", 0), 0u)
        << o.out;
    EXPECT_NE(o.out.find("5 files: 3 found, 1 clean, 1 skipped, 0 failed; "), std::string::npos) << o.out;

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    // The second and fourth cases use the same readme.txt. Reached by a walk with -ext txt it is
    // skipped and the code is 0; named directly it is a failure and the code is 1, because the
    // user asked for that very file.
    const Case cases[] = {
        {"clean files only", {"-check", t.cleanJPEG.string()}, 0},
        {"clean and skipped", {"-check", "-r", "-ext", "txt", t.root.string()}, 0},
        {"one file with metadata", {"-check", t.cleanJPEG.string(), t.webp.string()}, 1},
        {"a named file that is no image fails", {"-check", t.text.string()}, 1},
        {"a missing file fails", {"-check", (t.root / "missing.png").string()}, 1},
    };
    for (const Case& c : cases) {
        Outcome got = runBatch(c.args);
        EXPECT_EQ(got.code, c.code) << c.name << "\n" << got.out << got.err;
    }
}

// A file that the default cleaning leaves alone can still carry containers
// only -thorough removes: a vendor's APP1 segment that only looks like EXIF
// or XMP, an ICC profile. -check finds a segment nothing reads (exit 1) and
// names it with the option that removes it; an ICC profile alone leaves the
// file clean (exit 0), named as kept. -check -thorough finds them all (exit 1).
TEST(Batch, CheckNamesWhatOnlyThoroughRemoves) {
    TempDir dir;
    // Builds an APP1 segment with a chosen identifier in front of real TIFF data. The first 6
    // bytes of the sample payload, the usual identifier "Exif" and two zeros, are left out and
    // replaced by the one given.
    auto app1 = [](std::string_view identifier) {
        Bytes payload = jpeg::bytes(identifier);
        const Bytes tiff = jpeg::exifPayload();
        payload.insert(payload.end(), tiff.begin() + 6, tiff.end());
        return jpeg::segment(jpeg::APP1, payload);
    };
    struct Case {
        const char* name;
        Bytes image;
        std::vector<std::string> options;
        std::string stays;  // the segment named as staying, or "" for a file -check calls clean
        std::string kept{};  // for a clean file, what the line names after "-thorough removes: "
        // The default is worked out from the two members above it, so it must stay declared after
        // them. The ICC profile alone overrides it with true: its line names nothing, yet
        // -thorough would still remove the profile.
        bool thoroughFinds = !stays.empty() || !kept.empty();  // whether -check -thorough finds anything
    };
    const Bytes jfif = jpeg::segment(jpeg::APP0, jpeg::jfifPayload());
    // The first identifier contains zeros, so its length is given: 5 zeros, 4 letters and 2 zeros
    // make 11. Without the length the view would end at the first zero and be empty. In "APP1
    // ExifxII" the II is no part of the identifier but the byte order mark that opens the TIFF
    // data.
    const std::vector<Case> cases = {
        {"EXIF identifier five bytes in", jpeg::file({jfif, app1(std::string_view("\0\0\0\0\0Exif\0\0", 11))}), {},
         "APP1"},
        {"EXIF identifier without its zero", jpeg::file({app1("Exifx")}), {}, "APP1 ExifxII"},
        {"XMP element in a vendor's segment",
         jpeg::file({jpeg::segment(jpeg::APP1, std::string_view("Vendor data <x:xmpmeta/>"))}), {}, "APP1 Vendor data"},
        {"an ICC profile and a vendor segment",
         jpeg::file({jpeg::segment(jpeg::APP2, jpeg::iccPayload()), app1("Exifx")}), {}, "APP1 ExifxII"},
        {"an ICC profile alone, which is not named", jpeg::file({jpeg::segment(jpeg::APP2, jpeg::iccPayload())}), {},
         "", "", true},
        {"an ICC profile kept on request", jpeg::file({jpeg::segment(jpeg::APP2, jpeg::iccPayload())}),
         {"-keep", "icc"}, ""},
        {"nothing for -thorough either", jpeg::file({jfif}), {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "photo.jpg";
        makeFile(file, c.image);
        std::vector<std::string> args = {"-check"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(file.string());

        // An expected vendor segment is what separates exit code 1 from 0 here; the JSON outcome
        // and the summary counts follow the same flag.
        const bool found = !c.stays.empty();
        const std::string stays =
            "a vendor segment (" + c.stays + ") kept: may hold more; -thorough removes it";
        Outcome o = runBatch(args);
        EXPECT_EQ(o.code, found ? 1 : 0) << o.out << o.err;
        const std::string line = found ? file.string() + ": found; not removed: " + stays
                                       : file.string() + ": clean" +
                                             (c.kept.empty() ? "" : "; kept; -thorough removes: " + c.kept);
        EXPECT_EQ(lineAbout(o.out, file), line) << o.out;
        // Even a file counted as found shows 0 bytes removable, because the default cleaning would
        // take none of these segments out.
        EXPECT_NE(o.out.find(found ? "1 file: 1 found, 0 clean, 0 skipped, 0 failed; 0 bytes removable; "
                                   : "1 file: 0 found, 1 clean, 0 skipped, 0 failed; 0 bytes removable; "),
                  std::string::npos)
            << o.out;

        // The option goes in right after -check, at index 1, so that it can be taken out by the
        // same index further down. The line goes from -check FILE to -check -json FILE and later
        // to -check -thorough FILE.
        args.insert(args.begin() + 1, "-json");
        o = runBatch(args);
        EXPECT_EQ(o.code, found ? 1 : 0) << o.out << o.err;
        // The run covers one file, so the first line is about it and the summary comes after.
        const std::string json = lines(o.out).front();
        EXPECT_NE(json.find(found ? R"("outcome":"found")" : R"("outcome":"clean")"), std::string::npos) << json;
        if (found) {
            // The JSON array holds the same sentence as the text line, as its single member. The
            // closing bracket in the comparison rules out a second one.
            EXPECT_NE(json.find(R"("not_removed":[)" + jsonQuote(stays) + "]"), std::string::npos) << json;
        }
        std::string members;
        for (std::size_t from = 0; !c.kept.empty() && from <= c.kept.size();) {
            std::size_t comma = std::min(c.kept.find(", ", from), c.kept.size());
            members += (members.empty() ? "" : ",") + jsonQuote(c.kept.substr(from, comma - from));
            from = comma + 2;
        }
        if (c.kept.empty()) {
            EXPECT_EQ(json.find("thorough_removes"), std::string::npos) << json;
        } else {
            EXPECT_NE(json.find(R"("thorough_removes":[)" + members + "]"), std::string::npos) << json;
        }

        // -json is removed before -thorough takes its place, so this run gives text lines again
        // and lineAbout can read them.
        args.erase(args.begin() + 1);
        args.insert(args.begin() + 1, "-thorough");
        o = runBatch(args);
        // With "-keep icc" the profile stays even under -thorough, so that case expects 0 where
        // the same image without the option expects 1.
        EXPECT_EQ(o.code, c.thoroughFinds ? 1 : 0) << o.out << o.err;
        // Once -thorough is given, advice to use it would be pointless, so the phrase must not
        // appear on the line.
        EXPECT_EQ(lineAbout(o.out, file).find("-thorough removes"), std::string::npos) << o.out;
    }
}

TEST(Batch, OutdirMirrorsTheFoldersAndRefusesToOverwrite) {
    Tree t;
    const fs::path outdir = t.dir / "out";
    // The root is walked and readme.txt is named beside it. The named file fails and sets the exit
    // code, and the checks below show that the walked files are written all the same.
    Outcome o = runBatch({"-outdir", outdir.string(), "-r", t.root.string(), t.text.string()});
    EXPECT_EQ(o.code, 1) << "readme.txt named on the command line is no image";
    EXPECT_EQ(readFile(outdir / "a.jpg"), cleaned(t.jpegBytes));
    EXPECT_EQ(readFile(outdir / "sub/b.png"), cleaned(t.pngBytes));
    EXPECT_EQ(readFile(outdir / "sub/deeper/c.webp"), cleaned(t.webpBytes));
    EXPECT_EQ(readFile(outdir / "clean.jpg"), t.cleanBytes) << "clean files are copied";
    // Neither a skipped nor a failed file may leave anything under its name in the output folder,
    // not even an empty file.
    EXPECT_FALSE(fs::exists(outdir / "notes.jpg"));
    EXPECT_FALSE(fs::exists(outdir / "readme.txt"));
    EXPECT_EQ(readFile(t.jpeg), t.jpegBytes) << "inputs untouched";
    // A clean file still names its output, because under -outdir the copy is made for it too.
    EXPECT_EQ(lineAbout(o.out, t.cleanJPEG), t.cleanJPEG.string() + ": clean -> " + (outdir / "clean.jpg").string());

    // Without -force nothing is replaced; with it everything is.
    writeFile(outdir / "a.jpg", {'o', 'l', 'd'});
    // This uses the form with an equals sign, where the option and its folder are one argument.
    // The refusal of a.jpg must not keep c.webp from being written.
    o = runBatch({"-outdir=" + outdir.string(), t.jpeg.string(), t.webp.string()});
    EXPECT_EQ(o.code, 1);
    // The extra parentheses are needed: without them the macro would take the commas between the
    // braces as separators of its own arguments.
    EXPECT_EQ(readFile(outdir / "a.jpg"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(lineAbout(o.out, t.jpeg),
              t.jpeg.string() + ": failed: output " + (outdir / "a.jpg").string() + " exists (-force replaces it)");
    EXPECT_EQ(readFile(outdir / "c.webp"), cleaned(t.webpBytes)) << "a named file goes to the top of DIR";
    o = runBatch({"-outdir", outdir.string(), "-force", t.jpeg.string()});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(readFile(outdir / "a.jpg"), cleaned(t.jpegBytes));

    // An output folder inside the walked folder is not walked into.
    const fs::path inner = t.root / "cleaned";
    // readme.txt is not named this time, so nothing fails. The skipped notes.jpg does not change
    // the exit code.
    o = runBatch({"-outdir", inner.string(), "-r", "-q", t.root.string()});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(readFile(inner / "sub/b.png"), cleaned(t.pngBytes));
    // If the walk had entered its own output folder, the mirrored path would have created a second
    // "cleaned" inside the first.
    EXPECT_FALSE(fs::exists(inner / "cleaned"));
    EXPECT_TRUE(temporaryFiles(t.dir.path()).empty());
}

// True when `text` holds a control character other than the line break.
bool holdsControl(const std::string& text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative and pass for control characters. 0x7f is the one control character above the range
    // below 0x20, so it is tested separately.
    for (char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return true;
    return false;
}

// Names holding escape sequences and line breaks are quoted wherever a
// message repeats them, so each file keeps one line and no sequence reaches
// the terminal.
TEST(Batch, HostileNamesAreQuotedInsideMessages) {
    TempDir dir;
    // The first name holds a sequence that sets the title of a terminal window, the second one
    // that clears the screen, the third a line break. A hex escape in C++ runs on while hex digits
    // follow, and the brackets end it here.
    const std::string title = "t\x1b]0;owned\a", clear = "c\x1b[2J", broken = "one\ntwo";
    const fs::path missing = dir / (title + ".jpg");
    const fs::path outdir = dir / ("out" + clear);
    const fs::path input = dir / (broken + ".jpg");
    makeFile(input, samples::sampleJPEG());
    const std::string listed = missing.string();
    // This name can go into a list separated by line breaks because it holds an escape but no
    // break. The name with the break could not be written as one entry.
    writeFile(dir / "list", Bytes(listed.begin(), listed.end()));
    // An output of the same name already stands in the folder, so the run without -force has to
    // refuse it and repeat both hostile paths in its message.
    makeFile(outdir / (broken + ".jpg"), {'o', 'l', 'd'});

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expected;  // the line about the file
        std::string error;     // its error with the names as they are, which JSON gives
    };
    const std::string output = (outdir / (broken + ".jpg")).string();
    const Case cases[] = {
        {"stat of a missing file",
         {"-check", missing.string()},
         quoteText(missing.string()) + ": failed: stat " + quoteText(missing.string()) + ": No such file or directory",
         "stat " + missing.string() + ": No such file or directory"},
        {"a listed missing file",
         {"-check", "-files-from", (dir / "list").string()},
         quoteText(missing.string()) + ": failed: stat " + quoteText(missing.string()) + ": No such file or directory",
         "stat " + missing.string() + ": No such file or directory"},
        {"an output that exists",
         {"-outdir", outdir.string(), input.string()},
         quoteText(input.string()) + ": failed: output " + quoteText(output) + " exists (-force replaces it)",
         "output " + output + " exists (-force replaces it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = runBatch(c.args);
        EXPECT_EQ(o.code, 1);
        EXPECT_FALSE(holdsControl(o.out)) << o.out;
        EXPECT_FALSE(holdsControl(o.err)) << o.err;
        bool seen = false;
        // Whole lines are compared because lineAbout looks for the plain path and would miss a
        // quoted one. The equality is evaluated before the |=, so one match is enough.
        for (const std::string& line : lines(o.out)) seen |= line == c.expected;
        EXPECT_TRUE(seen) << o.out;

        // JSON escapes the names itself: a reader finds them in the error
        // as they are, not in the quoted form the text shows.
        std::vector<std::string> args = c.args;
        // The option is put before the mode, so the case arguments stay unchanged behind it.
        args.insert(args.begin(), "-json");
        o = runBatch(args);
        EXPECT_EQ(o.code, 1);
        // jsonQuote is applied once to the plain error. Had the program quoted the names for the
        // text first, the escapes would appear doubled and this would not match.
        EXPECT_NE(o.out.find(R"(,"error":)" + jsonQuote(c.error)), std::string::npos) << o.out;
    }

    // The single-file form and the usage errors quote the same way.
    Outcome o = runBatch({missing.string(), (dir / "o.jpg").string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_FALSE(holdsControl(o.err)) << o.err;
    EXPECT_NE(o.err.find(quoteText(missing.string())), std::string::npos) << o.err;
    fs::create_directories(dir / clear);
    // The folder exists but -r is missing, so this is wrong usage with code 2, and the message has
    // to quote the hostile name.
    o = runBatch({"-check", (dir / clear).string()});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "error: " + quoteText((dir / clear).string()) + " is a folder: add -r to walk it\n");
}

TEST(Batch, LinksNamedOnTheCommandLine) {
    Tree t;
    const fs::path link = t.dir / "link.jpg";
    fs::create_symlink(t.jpeg, link);
    // The clean file has to land at the target. Renaming it over the link would turn the link into
    // a file of its own and leave the metadata in the file it pointed to.
    Outcome o = runBatch({"-inplace", link.string()});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(readFile(t.jpeg), cleaned(t.jpegBytes)) << "its target is cleaned";

    // A second name of the same file keeps the old content, and a warning says so.
    const fs::path second = t.dir / "second-name.png";
    // Both names share one file at first. The in-place run renames a new file over t.png, so the
    // second name goes on pointing at the old content.
    fs::create_hard_link(t.png, second);
    o = runBatch({"-inplace", t.png.string()});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(readFile(t.png), cleaned(t.pngBytes));
    EXPECT_EQ(readFile(second), t.pngBytes);
    // The file had two links. The warning counts the others, so it says 1.
    EXPECT_EQ(o.err, "warning: " + t.png.string() +
                         ": the file has 1 other hard link(s); they keep the old content with its metadata\n");
}

TEST(Batch, FilesFromAList) {
    Tree t;
    const fs::path list = t.dir / "list.txt", nulList = t.dir / "list0";
    {
        // The empty line between the entries is passed over, and the last entry counts although no
        // break ends it. That makes three files and, with the summary, four lines.
        std::string text = t.jpeg.string() + "\n\n" + t.text.string() + "\n" + t.png.string();  // no final break
        writeFile(list, Bytes(text.begin(), text.end()));
        // The zero is added as a character. Inside a string literal it would have ended the text.
        std::string nul = t.webp.string() + '\0' + t.cleanJPEG.string() + '\0';
        writeFile(nulList, Bytes(nul.begin(), nul.end()));
    }
    // One worker makes the order of the lines follow the list, which the checks by index below
    // rely on.
    Outcome o = runBatch({"-check", "-j", "1", "-files-from", list.string()});
    EXPECT_EQ(o.code, 1);
    std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), 4u) << o.out;
    EXPECT_EQ(got[0].rfind(t.jpeg.string() + ": found", 0), 0u);
    EXPECT_EQ(got[1].rfind(t.text.string() + ": failed: unsupported image format", 0), 0u) << "listed = named";
    EXPECT_EQ(got[2].rfind(t.png.string() + ": found", 0), 0u);

    o = runBatch({"-inplace", "-j", "1", "-0", "-files-from", nulList.string(), t.jpeg.string()});
    // The list and the argument together give three files, each cleaned or already clean, so the
    // code is 0 and four lines are expected.
    EXPECT_EQ(o.code, 0) << o.out;
    got = lines(o.out);
    ASSERT_EQ(got.size(), 4u) << o.out;
    EXPECT_EQ(got[0].rfind(t.jpeg.string() + ": cleaned", 0), 0u) << "arguments come before the list";
    EXPECT_EQ(got[1].rfind(t.webp.string() + ": cleaned", 0), 0u);
    EXPECT_EQ(got[2], t.cleanJPEG.string() + ": clean");
}

// A list without separators (as /dev/zero would be) stops at the path limit
// instead of growing one entry without end.
TEST(Batch, FilesFromEntryLongerThanAnyPath) {
    Tree t;
    const fs::path list = t.dir / "list0";
    // 1 << 20 is 1048576 bytes without a single zero. Read with -0 that is one entry, far longer
    // than PATH_MAX, which is 4096 on Linux.
    std::string text(std::size_t{1} << 20, 'a');
    writeFile(list, Bytes(text.begin(), text.end()));
    Outcome o = runBatch({"-check", "-0", "-files-from", list.string(), t.jpeg.string()});
    EXPECT_EQ(o.code, 1);
    // The failure is reported against the list itself, because an entry cut off at the limit names
    // no file.
    EXPECT_EQ(lineAbout(o.out, list), list.string() + ": failed: read " + list.string() +
                                          ": an entry is longer than the path limit (" + std::to_string(PATH_MAX) +
                                          " bytes)")
        << o.out;
    EXPECT_EQ(lineAbout(o.out, t.jpeg).rfind(t.jpeg.string() + ": found", 0), 0u) << "named files still go";
}

TEST(Batch, UsageErrors) {
    Tree t;
    const std::string root = t.root.string(), file = t.jpeg.string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // These cases are refused before any work begins. The loop expects code 2, an empty standard
    // output and an error output that consists of the one message and nothing more.
    const Case cases[] = {
        {{"-r", root}, "the options given need one of -inplace, -outdir DIR or -check"},
        {{"-q", file}, "the options given need one of -inplace, -outdir DIR or -check"},
        {{"-inplace", "-check", file}, "-inplace, -outdir and -check exclude each other"},
        {{"-outdir", "o", "-check", file}, "-inplace, -outdir and -check exclude each other"},
        {{"-outdir=", file}, "-outdir needs a folder"},
        {{"-check", "-force", file}, "-force works with -outdir only"},
        {{"-check", "-0", file}, "-0 works with -files-from only"},
        {{"-check", "-j", "1025", file}, "-j takes at most 1024 workers"},
        {{"-check", "-ext", ",", file}, "-ext needs a comma-separated list of endings, such as jpg,png"},
        {{"-check"}, "no files or folders given"},
        {{"-check", file, root}, root + " is a folder: add -r to walk it"},
        {{"-check", "-info", file}, "-info and -v work on one file; they do not combine with -inplace, -outdir or -check"},
        {{"-check", "-files-from", (t.dir / "nolist").string()},
         "open " + (t.dir / "nolist").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        Outcome o = runBatch(c.args);
        EXPECT_EQ(o.code, 2) << c.message;
        EXPECT_EQ(o.out, "") << c.message;
        EXPECT_EQ(o.err, "error: " + c.message + "\n");
    }
    // The cases name this file again and again, some with -inplace, so unchanged bytes show that a
    // refused command line does not touch its files.
    EXPECT_EQ(readFile(t.jpeg), t.jpegBytes);

    // A missing value is noticed while the options are parsed. The usage text follows the message
    // there, so just the beginning is compared.
    Outcome o = runBatch({"-check", "-j"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err.rfind("flag needs an argument: -j\nUsage of quorlix:\n", 0), 0u) << o.err;
}

TEST(Batch, JSONLinesParseOneByOne) {
    if (!testfs::haveCommand("python3")) GTEST_SKIP() << "python3 not found";
    Tree t;
    makeFile(t.root / "sub/broken.jpg", brokenJPEG());
    const fs::path jsonOut = t.dir / "out.jsonl";
    // Two workers write the lines in an open order, so the result of the script is sorted before
    // it is compared.
    Outcome o = runBatch({"-inplace", "-json", "-r", "-j", "2", t.root.string()});
    EXPECT_EQ(o.code, 1);
    // The broken file is reported as a JSON line and not on the error output, so a reader of the
    // standard output misses nothing.
    EXPECT_EQ(o.err, "");
    writeFile(jsonOut, Bytes(o.out.begin(), o.out.end()));

    // Each line on its own, with its outcome and the fields that go with it.
    const std::string script =
        "import json,sys\n"
        "for line in open(sys.argv[1]):\n"
        "  o = json.loads(line)\n"
        "  if 'summary' in o:\n"
        "    s = o['summary']; print('summary', s['files'], s['cleaned'], s['clean'], s['skipped'], s['failed'],"
        " s['bytes_removed'] > 0, s['interrupted'])\n"
        "  elif o['outcome'] == 'failed': print(o['path'].split('/')[-1], 'failed', 'error' in o)\n"
        "  elif o['outcome'] == 'skipped': print(o['path'].split('/')[-1], 'skipped', 'reason' in o)\n"
        "  else: print(o['path'].split('/')[-1], o['outcome'], o['format'], o['report']['input_bytes'] >= "
        "o['report']['output_bytes'])\n";
    writeFile(t.dir / "check.py", Bytes(script.begin(), script.end()));
    std::string parsed = testfs::commandOutput("python3 " + (t.dir / "check.py").string() + " " + jsonOut.string() +
                                               " | sort");
    // The summary counts 6 files: 3 cleaned, 1 clean, 1 skipped and 1 failed. The last two words
    // say that bytes were removed and that the run was not interrupted.
    EXPECT_EQ(parsed,
              "a.jpg cleaned jpeg True\n"
              "b.png cleaned png True\n"
              "broken.jpg failed True\n"
              "c.webp cleaned webp True\n"
              "clean.jpg clean jpeg True\n"
              "notes.jpg skipped True\n"
              "summary 6 3 1 1 1 True False\n");
}

// Names that are not UTF-8 show U+FFFD in their JSON string, so two of them
// could read the same; the exact bytes go beside it in base64. UTF-8 names
// get no such field.
TEST(Batch, JSONCarriesNamesThatAreNotUTF8Exactly) {
    Tree t;
    // Each name has one byte from 0x80 up followed by a dot, which is not valid UTF-8. They differ
    // in that byte alone, so with a replacement character in its place they would look the same.
    const std::string latin = "caf\xe9.jpg", other = "caf\xea.jpg";
    makeFile(t.root / latin, samples::sampleJPEG());
    makeFile(t.root / other, samples::sampleJPEG());
    const fs::path outdir = t.dir / "out";
    // One worker keeps the lines in the order of the arguments, so got[0] and got[1] are the two
    // special names and got[2] is the plain one.
    Outcome o = runBatch({"-outdir", outdir.string(), "-json", "-j", "1", (t.root / latin).string(),
                          (t.root / other).string(), t.jpeg.string()});
    EXPECT_EQ(o.code, 0) << o.out;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), 4u) << o.out;
    // Encodes the bytes of the path as they are, without any conversion. The string is held in a
    // variable because the view handed on points into it.
    auto encoded = [](const fs::path& p) {
        const std::string s = p.string();
        return base64(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    EXPECT_NE(got[0].find(R"("path_base64":")" + encoded(t.root / latin) + "\""), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(R"("output_base64":")" + encoded(outdir / latin) + "\""), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(R"("path_base64":")" + encoded(t.root / other) + "\""), std::string::npos) << got[1];
    // Searching for the common ending covers both fields at once, the one for the input and the
    // one for the output.
    EXPECT_EQ(got[2].find("_base64"), std::string::npos) << got[2];
}

// ---- the built program ----------------------------------------------------------------------

// ---- races with the walk -----------------------------------------------------------------
//
// The walk runs first and its items wait while a hostile hand swaps what
// they name; only then are they processed. Swapped entries must neither be
// followed out of the tree nor let another file be read or written.

struct RaceTree {
    // The files outside hold the same bytes, with metadata, as those in the tree. Had one been
    // cleaned through a swapped entry, its content would change and be noticed. The output folder
    // is not created here, since some tests do not need it.
    TempDir dir;
    fs::path tree = dir / "tree", outside = dir / "outside", out = dir / "public";
    Bytes jpeg = samples::sampleJPEG();
    RaceTree() {
        makeFile(tree / "z/y.jpg", jpeg);
        makeFile(tree / "x.jpg", jpeg);
        makeFile(outside / "y.jpg", jpeg);
        makeFile(outside / "x.jpg", jpeg);
        ::chmod(outside.c_str(), 0700);
    }
};

// Walks `root` and returns what it found, nothing processed yet.
std::vector<batch::Item> walked(const fs::path& root) {
    // The walker ends with this function while its items live on, so an item has to remain usable
    // after the walker is gone. That gap is what the race tests need to make their swap.
    std::vector<batch::Item> items;
    batch::WalkRules rules;
    rules.recursive = true;
    // The result is not checked, because the default list is known to be valid from the test of
    // the walk rules.
    batch::parseEndings(batch::defaultEndings, rules.endings);
    batch::Walker walker(rules, [&](batch::Item item) { items.push_back(std::move(item)); }, [] { return false; });
    walker.named(root);
    return items;
}

TEST(BatchRaces, EntriesSwappedAfterTheWalkAreNotFollowed) {
    struct Case {
        const char* name;
        batch::Mode mode;
        // A plain function pointer is enough, since the swaps capture nothing and receive the tree
        // they work on.
        void (*swap)(RaceTree&);
    };
    const std::vector<Case> cases = {
        {"a walked folder moved away and replaced by a link", batch::Mode::InPlace,
         [](RaceTree& t) {
             // The real folder still exists under another name here, unlike in the next case where
             // it is gone. The link in its place must be refused either way.
             fs::rename(t.tree / "z", t.dir / "moved");
             fs::create_directory_symlink(t.outside, t.tree / "z");
         }},
        {"a walked folder removed and replaced by a link", batch::Mode::OutDir,
         [](RaceTree& t) {
             fs::remove_all(t.tree / "z");
             fs::create_directory_symlink(t.outside, t.tree / "z");
         }},
        {"a walked file replaced by a link (in place)", batch::Mode::InPlace,
         [](RaceTree& t) {
             fs::remove(t.tree / "x.jpg");
             fs::create_symlink(t.outside / "x.jpg", t.tree / "x.jpg");
         }},
        {"a walked file replaced by a link (into the output folder)", batch::Mode::OutDir,
         [](RaceTree& t) {
             fs::remove(t.tree / "z/y.jpg");
             fs::create_symlink(t.outside / "y.jpg", t.tree / "z/y.jpg");
         }},
        {"a walked file replaced by another name of a private file", batch::Mode::OutDir,
         [](RaceTree& t) {
             fs::remove(t.tree / "z/y.jpg");
             // A hard link is a regular file by type, so a test for symbolic links does not notice
             // it. This case and the last one need the file to be recognized as a different one
             // from what the walk saw.
             fs::create_hard_link(t.outside / "y.jpg", t.tree / "z/y.jpg");
         }},
        {"a walked file replaced by another name of a private file (in place)", batch::Mode::InPlace,
         [](RaceTree& t) {
             fs::remove(t.tree / "x.jpg");
             fs::create_hard_link(t.outside / "x.jpg", t.tree / "x.jpg");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaceTree t;
        std::vector<batch::Item> items = walked(t.tree);
        // The tree has two files, x.jpg and z/y.jpg. Fewer items would mean that the swap hits
        // something the walk had not taken.
        ASSERT_EQ(items.size(), 2u);
        c.swap(t);

        // The job is filled by hand because processFile is called directly, without the command
        // line. Only the form with an output folder needs the path and the open descriptor.
        batch::Job job;
        job.mode = c.mode;
        int outFd = -1;
        if (c.mode == batch::Mode::OutDir) {
            fs::create_directory(t.out);
            outFd = ::open(t.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            job.outdir = t.out;
            job.outdirFd = outFd;
        }
        // One set of claims serves both items, as they belong to the same run.
        batch::OutputClaims claims;
        for (const batch::Item& item : items) {
            std::optional<batch::FileOutcome> outcome = batch::processFile(Context::Background(), job, claims, item);
            // An outcome is required but its kind is left open. What counts is the state of the
            // files checked afterwards.
            ASSERT_TRUE(outcome);
        }
        // The descriptor stays open until the last item is done, since the job refers to it by
        // number.
        if (outFd >= 0) ::close(outFd);
        // Nothing outside the tree was read into the output folder or written.
        EXPECT_EQ(readFile(t.outside / "y.jpg"), t.jpeg);
        EXPECT_EQ(readFile(t.outside / "x.jpg"), t.jpeg);
        if (c.mode == batch::Mode::OutDir) {
            // Each case with an output folder swaps z or z/y.jpg, so this path is the one where
            // content from outside would have arrived.
            EXPECT_FALSE(fs::exists(t.out / "z/y.jpg"));
        }
        EXPECT_TRUE(temporaryFiles(t.dir.path()).empty());
    }
}

// Links standing inside the output folder are not followed: a folder there
// that is a link refuses the files below it, a file that is a link is
// replaced itself with -force.
TEST(BatchRaces, LinksInsideTheOutputFolderAreNotFollowed) {
    RaceTree t;
    fs::create_directory(t.out);
    fs::create_directory(t.dir / "elsewhere");
    fs::create_directory_symlink(t.dir / "elsewhere", t.out / "z");
    // The target of this link does not exist. Writing through the link would create it, and the
    // folder "elsewhere" would no longer be empty.
    fs::create_symlink(t.dir / "elsewhere" / "x.jpg", t.out / "x.jpg");
    Outcome o = runBatch({"-outdir", t.out.string(), "-force", "-r", "-j", "1", t.tree.string()});
    // z/y.jpg fails at the linked folder and sets the exit code, while x.jpg is still written by
    // the same run.
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_TRUE(fs::is_empty(t.dir / "elsewhere"));
    EXPECT_EQ(lineAbout(o.out, t.tree / "z/y.jpg"), (t.tree / "z/y.jpg").string() + ": failed: create folder " +
                                                         (t.out / "z").string() +
                                                         ": a symbolic link stands there; not followed");
    EXPECT_FALSE(fs::is_symlink(t.out / "x.jpg"));
    EXPECT_EQ(readFile(t.out / "x.jpg"), cleaned(t.jpeg));
}

// An output folder entry that is a FIFO is written directly with -force; a
// socket there is refused by name.
TEST(BatchRaces, OutputsThatAreNotFilesInTheOutputFolder) {
    RaceTree t;
    fs::create_directory(t.out);
    ASSERT_EQ(::mkfifo((t.out / "x.jpg").c_str(), 0600), 0);
    // The reading end is opened first. With O_NONBLOCK this returns although nobody writes yet,
    // and once it is open the program can open the FIFO for writing without being held up.
    const int reader = ::open((t.out / "x.jpg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Outcome o = runBatch({"-outdir", t.out.string(), "-force", "-j", "1", (t.tree / "x.jpg").string()});
    EXPECT_EQ(o.code, 0) << o.out;
    // The buffer has the size of the uncleaned image and so has room for the smaller cleaned one.
    // The data waits in the FIFO after the run, because this reader kept it open.
    Bytes got(t.jpeg.size());
    const ssize_t n = ::read(reader, got.data(), got.size());
    // An error or an end of file gives an empty vector, so the comparison below fails clearly
    // instead of showing zero bytes.
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(reader);
    EXPECT_EQ(got, cleaned(t.jpeg));
    // Replacing by rename would have left a regular file here, cut off from the reader.
    EXPECT_EQ(fs::status(t.out / "x.jpg").type(), fs::file_type::fifo);
    EXPECT_TRUE(temporaryFiles(t.dir.path()).empty());
}

// A FIFO named as input, on the command line or in a list, is refused at
// once instead of waiting for a writer that never comes.
TEST(Batch, AFIFOAsInputIsRefusedNotWaitedFor) {
    TempDir dir;
    const fs::path pipe = dir / "pipe.jpg", photo = dir / "photo.jpg", list = dir / "list.txt";
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does so
    // here, so a program that just opened it would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    writeFile(photo, samples::sampleJPEG());
    std::string listed = pipe.string() + "\n" + photo.string() + "\n";
    writeFile(list, Bytes(listed.begin(), listed.end()));
    // The FIFO comes before the photo in all three command lines, so with one worker the photo is
    // reached only if the FIFO did not block it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-check", "-j", "1", pipe.string(), photo.string()},
          std::vector<std::string>{"-check", "-j", "1", "-files-from", list.string()},
          std::vector<std::string>{"-inplace", "-j", "2", pipe.string(), photo.string()}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        Outcome o = runBatch(args);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(lineAbout(o.out, pipe), pipe.string() + ": failed: " + pipe.string() + ": not a regular file");
        EXPECT_NE(lineAbout(o.out, photo), "") << o.out;
        EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
    }
}

// A file reached under several names is checked and counted once. In place,
// a name met twice is cleaned once, while every hard link the user names is
// cleaned (each is a name of its own) and counted; only a link left out of
// the run is warned about. Under -outdir every name gets its copy.
TEST(Batch, AFileUnderSeveralNamesIsProcessedOnce) {
    TempDir dir;
    const Bytes jpeg = samples::sampleJPEG();
    const fs::path a = dir / "a.jpg", b = dir / "b.jpg", other = dir / "other" / "c.jpg";
    const std::string warning = "the file has 1 other hard link(s); they keep the old content with its metadata";
    struct Case {
        std::vector<std::string> args;
        bool unnamedLink;  // a third link, not named, keeps the old content
        std::string summary;
        bool warned = false;  // about the link not named
    };
    const std::string cleaned2 = "2 files: 2 cleaned, 0 clean, 0 skipped, 0 failed";
    // The same file comes back as a repeated argument, in another spelling through ".", and as a
    // walked name that is also given directly. For -inplace the unit counted is the name, which
    // makes 2; for -check it is the file behind the names, which makes 1.
    const std::vector<Case> cases = {
        {{"-inplace", "-j", "1", a.string(), b.string(), a.string()}, false, cleaned2},
        {{"-inplace", "-j", "2", a.string(), b.string(), a.string()}, false, cleaned2},
        {{"-inplace", "-j", "2", a.string(), b.string(), (dir / "." / "a.jpg").string(), b.string()}, false,
         cleaned2},
        {{"-inplace", "-r", "-j", "2", dir.path().string(), a.string()}, false, cleaned2},
        {{"-inplace", "-j", "1", a.string(), b.string(), a.string()}, true, cleaned2, true},
        {{"-inplace", "-j", "2", a.string(), b.string(), a.string()}, true, cleaned2, true},
        {{"-check", "-j", "1", a.string(), b.string(), a.string()}, false,
         "1 file: 1 found, 0 clean, 0 skipped, 0 failed"},
        {{"-check", "-j", "2", a.string(), b.string(), a.string()}, false,
         "1 file: 1 found, 0 clean, 0 skipped, 0 failed"},
        {{"-check", "-r", "-j", "2", dir.path().string()}, false, "1 file: 1 found, 0 clean, 0 skipped, 0 failed"},
        {{"-outdir", (dir / "out").string(), "-j", "2", a.string(), b.string()}, false,
         "2 files: 2 cleaned, 0 clean, 0 skipped, 0 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[2] + (c.unnamedLink ? " with a link not named" : ""));
        fs::remove_all(dir / "out");
        // The third link of an earlier case has to go, or it would point at old content and
        // confuse the next case.
        fs::remove_all(dir / "other");
        // After an in-place run the two names belong to separate files, so they are removed and
        // linked again to start from one shared file.
        fs::remove(a);
        fs::remove(b);
        writeFile(a, jpeg);
        fs::create_hard_link(a, b);
        // The file now has three names, of which the run is given two. The warning therefore has
        // to say 1 other link and not 2.
        if (c.unnamedLink) {
            fs::create_directories(other.parent_path());
            fs::create_hard_link(a, other);
        }
        Outcome o = runBatch(c.args);
        const std::vector<std::string> out = lines(o.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().rfind(c.summary, 0), 0u) << o.out;
        if (c.args.front() == "-inplace") {
            // Two names and the summary make 3 lines. A name given twice must not get a second
            // line.
            EXPECT_EQ(out.size(), 3u) << o.out;
            EXPECT_EQ(readFile(a), cleaned(jpeg));
            EXPECT_EQ(readFile(b), cleaned(jpeg));
            if (c.unnamedLink) {
                EXPECT_EQ(readFile(other), jpeg);
            }
        } else {
            // Neither checking nor writing into a folder may touch the inputs, whichever of their
            // names was used.
            EXPECT_EQ(readFile(a), jpeg);
            EXPECT_EQ(readFile(b), jpeg);
        }
        // The warning names the first name cleaned, a or b when two workers
        // race.
        if (c.warned) {
            EXPECT_TRUE(o.err == "warning: " + a.string() + ": " + warning + "\n" ||
                        o.err == "warning: " + b.string() + ": " + warning + "\n")
                << o.err;
        } else {
            EXPECT_EQ(o.err, "");
        }
    }
}

// A batch that cannot start all its threads (a process limit) goes on with
// those it has, or fails with a message when it has none; it never aborts.
TEST(BatchProgram, AThreadLimitIsSaidNotFatal) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork";
#else
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork";
#endif
#endif
    // The child has to change to another user id, which needs root. Root itself would not be held
    // to the limit on processes.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own with a process limit";
    TempDir dir;
    const fs::path a = dir / "a.jpg", b = dir / "b.jpg", errFile = dir / "stderr.txt";
    writeFile(a, samples::sampleJPEG());
    writeFile(b, samples::sampleJPEG());
    struct Case {
        rlim_t limit;  // threads and processes of the user, this one included
        int code;
        std::string err;
    };
    // With limit 1 the process uses up the only place and no worker starts. With limit 3 there is
    // room for two threads beside it, of which one is reported as a worker. That run ends with 1
    // because -check finds metadata in the files.
    const std::vector<Case> cases = {
        {1, 1, "error: cannot start a worker thread: Resource temporarily unavailable\n"},
        {3, 1, "warning: 1 of 8 worker threads started (Resource temporarily unavailable); going on with them\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // The parent opens the file before the fork. The child gives up its rights before it has
        // anything to write, but a descriptor already open goes on working.
        const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errFd, 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A user id nothing else runs as, so the limit counts this
            // process alone.
            const rlimit limit{c.limit, c.limit};
            // The group is changed first, because after setuid the right to do so is gone. The
            // limit comes last, so it applies to the new user. Code 99 marks a failed preparation,
            // apart from the codes the program uses.
            if (::setgid(61999) != 0 || ::setuid(61999) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(99);
            Outcome o = runBatch({"-check", "-j", "8", a.string(), b.string()});
            // The result of the write is not examined in the child. If text is missing, the
            // comparison in the parent shows it.
            [[maybe_unused]] ssize_t n = ::write(errFd, o.err.data(), o.err.size());
            ::_exit(o.code);
        }
        ::close(errFd);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A program that aborted over the failed thread would end by a signal and be caught here,
        // before its exit code is looked at.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        const Bytes err = readFile(errFile);
        EXPECT_EQ(std::string(err.begin(), err.end()), c.err);
    }
#endif
}

// A batch holds a descriptor for each folder it writes to until its next
// flush: a tree of more folders than the process may open files is cleaned
// whole all the same, with the soft limit and with a hard limit as low.
TEST(BatchProgram, MoreFoldersThanOpenFilesAllowed) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork";
#else
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork";
#endif
#endif
    struct Case {
        const char* name;
        rlimit limit;
    };
    // Both limits allow 64 open files for 150 folders. In the first case there is room to raise
    // the soft limit up to the hard one. In the second there is none, so the batch has to manage
    // within 64.
    const std::vector<Case> cases = {
        {"soft limit raised to the hard one", {64, 4096}},
        {"hard limit", {64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path tree = dir / "tree", errFile = dir / "stderr.txt";
        constexpr int folders = 150;
        for (int i = 0; i < folders; ++i) makeFile(tree / ("d" + std::to_string(i)) / "a.jpg", samples::sampleJPEG());
        const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errFd, 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The limit is set in the child alone, so the test process and the tests after it keep
            // their own.
            rlimit limit = c.limit;
            rlimit now{};
            if (::getrlimit(RLIMIT_NOFILE, &now) != 0) ::_exit(99);
            // Raising a hard limit needs privileges, so the wish is cut to what the process has.
            // With a hard limit of 1024 the first case becomes 64 and 1024.
            if (limit.rlim_max > now.rlim_max) limit.rlim_max = now.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(99);
            Outcome o = runBatch({"-inplace", "-r", "-j", "2", "-q", tree.string()});
            [[maybe_unused]] ssize_t n = ::write(errFd, o.err.data(), o.err.size());
            ::_exit(o.code);
        }
        ::close(errFd);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        const Bytes err = readFile(errFile);
        // The child's error output is shown on failure, as an exhausted limit would be named
        // there.
        EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(err.begin(), err.end());
        // The files are read back one by one, because an exit code of 0 alone would not reveal a
        // folder left out.
        for (int i = 0; i < folders; ++i)
            EXPECT_EQ(readFile(tree / ("d" + std::to_string(i)) / "a.jpg"), cleaned(samples::sampleJPEG())) << i;
        EXPECT_TRUE(temporaryFiles(tree).empty());
    }
#endif
}

// A second signal ends the batch at once even while a worker is held up
// (here: writing into a FIFO nobody reads).
TEST(BatchProgram, ASecondSignalEndsItAtOnce) {
    if (!fs::exists(QUORLIX_BINARY)) GTEST_SKIP() << "program not built";
    TempDir dir;
    const fs::path in = dir / "a.jpg", out = dir / "out";
    writeFile(in, samples::sampleJPEG());
    fs::create_directory(out);
    // Opening a FIFO for writing waits for a reader, and none ever comes. That holds the single
    // worker inside a system call, where a polite request to stop does not reach it.
    ASSERT_EQ(::mkfifo((out / "a.jpg").c_str(), 0600), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The strings must outlive the call, because argv below holds pointers into them and not
    // copies. The list of pointers ends with a null, as posix_spawn requires.
    std::vector<std::string> argvText{QUORLIX_BINARY, "-outdir", out.string(), "-force", "-j", "1", in.string()};
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The first pause lets the program start and reach the FIFO. The second keeps the signals
    // apart: two pending signals of the same number are merged into one, and the program would
    // then see a single request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // Up to 500 rounds of 10 ms give the program 5 seconds. WNOHANG makes waitpid return 0 while
    // it still runs, so a program that does not stop fails the test instead of hanging it.
    for (int waited = 0; waited < 500 && done == 0; ++waited) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "still running 5 s after the second signal";
    }
    // The program has to end by the signal itself, not with an exit code, so that whoever started
    // it can tell an interruption from a failure.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

TEST(BatchProgram, InterruptStopsCleanlyAndEndsBySignal) {
    if (!fs::exists(QUORLIX_BINARY)) GTEST_SKIP() << "program not built";
    TempDir dir;
    constexpr int files = 300;
    const Bytes jpeg = samples::sampleJPEG(), png = samples::samplePNG();
    std::string list;
    // Even numbers are JPEG and odd ones PNG. The check at the end uses the same rule to know
    // which original a file had.
    for (int i = 0; i < files; ++i) {
        fs::path path = dir / ("img" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"));
        writeFile(path, i % 2 ? png : jpeg);
        list += path.string() + "\n";
    }

    // The files are not written again between the signals, so later rounds meet some that are
    // already clean. The final check accepts both states and needs no reset.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        // The list comes through a pipe kept open, so the batch cannot end by
        // itself: it is still working or waiting for more when the signal comes.
        int pipeFDs[2];
        ASSERT_EQ(::pipe(pipeFDs), 0);
        const fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The reading end becomes the standard input of the program. Its copy of the writing end
        // is closed, because otherwise the program itself would keep its input open.
        posix_spawn_file_actions_adddup2(&actions, pipeFDs[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipeFDs[1]);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The "-" after -files-from stands for the standard input, where the pipe is connected.
        std::vector<std::string> argvText{QUORLIX_BINARY, "-inplace", "-j", "4", "-files-from", "-"};
        std::vector<char*> argv;
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFDs[0]);
        // The writing end stays open after the list is sent, and the parent's copy of the reading
        // end is already closed, so the program is the one reader.
        ASSERT_EQ(::write(pipeFDs[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));

        // Signal once the first file is reported.
        for (int waited = 0; waited < 3000 && fs::file_size(outFile) == 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(pid, signo);
        int status = 0;
        // The pipe is closed only after the program has ended. Closing it earlier could let the
        // batch finish normally at the end of its list.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipeFDs[1]);

        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        // The signal that ended the program must be the one that was sent, not one fixed signal
        // used for all three.
        EXPECT_EQ(WTERMSIG(status), signo);
        const std::string out = testfs::commandOutput("cat " + outFile.string());
        const std::vector<std::string> outLines = lines(out);
        ASSERT_FALSE(outLines.empty());
        // An interrupted batch still gives its summary, and as the last line, so the workers have
        // finished their output before it.
        EXPECT_EQ(outLines.back().rfind("interrupted: ", 0), 0u) << out;
        EXPECT_TRUE(temporaryFiles(dir.path()).empty());
        // Every file is whole: either as it was or cleaned.
        for (int i = 0; i < files; ++i) {
            const Bytes& original = i % 2 ? png : jpeg;
            Bytes now = readFile(dir / ("img" + std::to_string(i) + (i % 2 ? ".png" : ".jpg")));
            // In place a file changes by a rename, so stopping in the middle may leave it old or
            // new but not half written.
            EXPECT_TRUE(now == original || now == cleaned(original)) << i;
        }
    }
}

}  // namespace
}  // namespace quorlix::cli
