// What a cleaning leaves that may still say where or who, and how every
// surface says it: the library's report, its JSON, the C interface, the
// single-file report, -check (text, JSON, -findings) and the batch forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "batch/report.hpp"
#include "console_run.hpp"
#include "engine/front.hpp"
#include "engine/internal.hpp"
#include "gif_builder.hpp"
#include "jpeg_builder.hpp"
#include "png_builder.hpp"
#include "quorlix/findings.hpp"
#include "quorlix/quorlix.h"
#include "report/json.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testfs::TempDir;

// The single value is the fixed word "value", which none of the lines expected below contains. The
// tests therefore also show that a report line gives the title, the container and the option, but
// not the value that was found.
Finding finding(FindingCategory category, std::string key, std::string title, std::string container, RemovedBy by) {
    Finding f;
    f.Category = category;
    f.Key = std::move(key);
    f.Title = std::move(title);
    f.Values = {"value"};
    f.Container = std::move(container);
    f.RemovedBy = by;
    return f;
}

// Which findings count as a place or a person, what each line says, and which
// the options given remove.
TEST(Verdicts, LinesComeFromPlacesSerialsAndNamesThatStay) {
    using C = FindingCategory;
    // One finding, the format and mode it is judged in, and the exact line expected. The format
    // matters because it picks the noun for the container: the JPEG rows say segment, the PNG and
    // WebP rows say chunk.
    struct Case {
        const char* name;
        std::string format;
        Finding f;
        bool thorough;
        std::string line;  // "" when nothing is said
    };
    // Category, key and remover decide together whether a line appears. RemovedBy::Thorough gives
    // a line by default and none once -thorough is on, RemovedBy::Nothing gives one in both modes,
    // and DefaultCleaning gives none. Within Device, a serial number and a unique ID count while a
    // camera model does not, so the category alone does not settle it.
    const std::vector<Case> cases = {
        {"a position only -thorough removes", "jpeg",
         finding(C::Location, "gps-position", "GPS position", "vendor", RemovedBy::Thorough), false,
         "location (GPS position) in a vendor segment: -thorough removes it"},
        {"the maker named after the kind", "jpeg",
         finding(C::Location, "gps-position", "GPS position", "vendor (FLIR)", RemovedBy::Thorough), false,
         "location (GPS position) in a vendor segment (FLIR): -thorough removes it"},
        {"a serial number", "jpeg",
         finding(C::Device, "body-serial", "Camera serial number", "vendor", RemovedBy::Thorough), false,
         "camera serial number in a vendor segment: -thorough removes it"},
        {"a unique ID keeps its acronym", "png",
         finding(C::Device, "unique-id", "ID of the picture", "unknown", RemovedBy::Thorough), false,
         "ID of the picture in an unknown chunk: -thorough removes it"},
        {"a person's name", "webp", finding(C::People, "artist", "Artist", "text", RemovedBy::Thorough), false,
         "people (Artist) in a text chunk: -thorough removes it"},
        {"nothing removes it", "tiff",
         finding(C::Location, "gps-position", "GPS position", "preview", RemovedBy::Nothing), false,
         "location (GPS position) in a preview picture: no option removes it"},
        {"nothing removes it, -thorough or not", "tiff",
         finding(C::Location, "gps-position", "GPS position", "preview", RemovedBy::Nothing), true,
         "location (GPS position) in a preview picture: no option removes it"},
        {"-thorough given removes it", "jpeg",
         finding(C::Location, "gps-position", "GPS position", "vendor", RemovedBy::Thorough), true, ""},
        {"the default cleaning removes it", "jpeg",
         finding(C::Location, "gps-position", "GPS position", "EXIF", RemovedBy::DefaultCleaning), false, ""},
        {"a camera model names no one", "jpeg", finding(C::Device, "model", "Camera model", "vendor", RemovedBy::Thorough),
         false, ""},
        {"a date is not a place", "jpeg", finding(C::Time, "created", "Created", "vendor", RemovedBy::Thorough), false,
         ""},
        {"a thumbnail is not a place", "jpeg",
         finding(C::HiddenPicture, "thumbnail", "Thumbnail", "thumbnail", RemovedBy::Thorough), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Findings f;
        f.Format = c.format;
        f.Items = {c.f, c.f};  // a finding met twice is said once
        CleanOptions options;
        options.Thorough = c.thorough;
        // No kept containers are passed, so whatever comes back was made from the findings alone.
        const std::vector<std::string> lines = leftoverLines(f, {}, options);
        if (c.line.empty()) {
            // The streamed front() is evaluated only when the check fails, which means lines holds
            // at least one entry by then.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        }
    }
}

// Kept containers nothing reads are named once each, after the findings;
// those a reader reads are not.
TEST(Verdicts, KeptContainersNothingReadsMayHoldMore) {
    Findings f;
    f.Format = "jpeg";
    f.Items = {finding(FindingCategory::People, "author", "Author", "vendor", RemovedBy::Thorough)};
    // Five entries give three lines: the second APP9 ACME repeats the first, and the text
    // container is one a reader reads. In the last name the escape byte and the bracket after it
    // each become a question mark, so the text cannot start a terminal sequence.
    const std::vector<EditPlan::Kept> kept = {
        {ContainerKind::Vendor, "APP9 ACME"}, {ContainerKind::Vendor, "APP9 ACME"},
        {ContainerKind::ExtendedXMP, "APP1 http"}, {ContainerKind::Text, "LIST"},
        {ContainerKind::Unknown, "bad\x1b[1m"},
    };
    // Comparing the whole vector checks the order too: the kept containers follow in the order
    // they were passed.
    EXPECT_EQ(leftoverLines(f, kept, {}),
              (std::vector<std::string>{"people (Author) in a vendor segment: -thorough removes it",
                                        "a vendor segment (APP9 ACME) kept: may hold more; -thorough removes it",
                                        "an extended XMP segment (APP1 http) kept: may hold more; -thorough removes it",
                                        "an unknown segment (bad??1m) kept: may hold more; -thorough removes it"}));
    f.Format = "webp";
    // A default Findings is passed here, not f, so the "webp" set just above plays no part and the
    // C2PA container gives its one line.
    EXPECT_TRUE(leftoverLines({}, {{ContainerKind::C2PA, "C2PA"}}, {}).size() == 1) << "a JPEG APP11 is not read";
    // The author finding would give a line of its own, so it has to go before the next check can
    // expect an empty result.
    f.Items.clear();
    EXPECT_TRUE(leftoverLines(f, {{ContainerKind::C2PA, "C2PA"}}, {}).empty()) << "WebP's C2PA chunk is read";
}

// Appends the parts in order with nothing between them, which is how the GIF case below puts its
// blocks together.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A WebP picture with a RIFF INFO list naming its artist.
Bytes webpWithArtist() {
    Bytes info = webp::bytes("INFO");
    // The explicit length of 9 covers the eight letters and spaces of the name plus its closing
    // NUL, which a string_view made from the bare literal would drop.
    const Bytes artist = webp::chunk("IART", webp::bytes(std::string_view("Jane Doe\0", 9)));
    info.insert(info.end(), artist.begin(), artist.end());
    return webp::file({webp::vp8x(0, 1, 1), webp::vp8lSolid(1, 1, 0xff808080), webp::chunk("LIST", info)});
}

// A newline at the end of the text adds no empty last entry, and empty text gives an empty vector.
// Callers that take front() therefore need the command to have printed something.
std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Returns the first line that starts with the path and ": ", or an empty string when there is
// none. The checks on the result then fail with a readable message instead of reading past the
// end.
std::string lineAbout(const std::string& text, const fs::path& path) {
    for (const std::string& line : textLines(text))
        if (line.rfind(path.string() + ": ", 0) == 0) return line;
    return "";
}

// The first list is taken by value, so a caller can keep extending its own copy for later
// commands. File names go last, after the options.
std::vector<std::string> joinedArgs(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Builds the array without spaces and quotes with the same jsonQuote the program links, so the
// result can be looked for as an exact substring of the JSON.
std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + cli::jsonQuote(items[i]);
    return out + "]";
}

// Files made to keep what only -thorough removes, or nothing of the kind:
// the library's report, its JSON, the C interface, the single-file report,
// -check in text and JSON and with -findings, and -inplace say the same.
TEST(Verdicts, EverySurfaceSaysWhatStays) {
    // The length is spelled out because of the NUL after ACME: 4 letters, the NUL and 24
    // characters of position text make 29. Without it the payload would end at ACME.
    const Bytes gps = jpeg::bytes(std::string_view("ACME\0GPS 48.8583700,2.2944800", 29));
    // After the four bytes of "MPF" and NUL comes a big-endian TIFF header whose directory starts
    // at offset 8 and has zero entries, 14 bytes in all.
    const Bytes mpf = jpeg::bytes(std::string_view("MPF\0MM\0\x2a\0\0\0\x08\0\0", 14));
    // The options are written as console arguments, and the library's mode is derived from them,
    // so both run the same cleaning.
    struct Case {
        const char* name;
        std::string file;
        Bytes image;
        std::vector<std::string> options;
        std::vector<std::string> stays;  // lines the report must hold; empty: it holds none
    };
    // Marker 0xE9 is APP9, since JPEG numbers its application segments from 0xE0. That is where
    // the "APP9" in the expected lines comes from.
    const std::vector<Case> cases = {
        {"a vendor segment nothing reads", "vendor.jpg", jpeg::file({jpeg::segment(0xE9, gps)}), {},
         {"a vendor segment (APP9 ACME) kept: may hold more; -thorough removes it"}},
        {"FLIR's segment", "flir.jpg",
         jpeg::file({jpeg::segment(jpeg::APP1, jpeg::bytes(std::string_view("FLIR\0\x01\x01\x02", 8)))}), {},
         {"a vendor segment (APP1 FLIR) kept: may hold more; -thorough removes it"}},
        {"a vendor segment beside EXIF the cleaning removes", "both.jpg",
         jpeg::file({jpeg::segment(jpeg::APP1, jpeg::exifPayload()), jpeg::segment(0xE9, gps)}), {},
         {"a vendor segment (APP9 ACME) kept: may hold more; -thorough removes it"}},
        {"-thorough removes the vendor segment", "thorough.jpg", jpeg::file({jpeg::segment(0xE9, gps)}),
         {"-thorough"}, {}},
        {"the multi-picture index names no one", "mpf.jpg", jpeg::file({jpeg::segment(jpeg::APP2, mpf)}), {}, {}},
        {"a photo whose metadata all goes", "sample.jpg", samples::sampleJPEG(), {}, {}},
        {"an unknown PNG chunk", "chunk.png",
         png::file({png::ihdr(), png::chunk("prVt", png::bytes("48.8583700,2.2944800")), png::idatGray(1, 1, 0x80),
                    png::iend()}),
         {}, {"an unknown chunk (prVt) kept: may hold more; -thorough removes it"}},
        {"an artist in a WebP text chunk", "artist.webp", webpWithArtist(), {},
         {"people (Artist) in a text chunk: -thorough removes it"}},
        {"an unknown GIF extension", "unknown.gif",
         joined({giftest::header(), giftest::extension(0x99, giftest::text("48.85,2.29")), giftest::image(),
                 giftest::trailer}),
         {}, {"an unknown block (extension 0x99) kept: may hold more; -thorough removes it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so an output of one case cannot be mistaken for that of
        // the next.
        TempDir dir;
        const fs::path input = dir / c.file, output = dir / ("out-" + c.file);
        testfs::writeFile(input, c.image);
        CleanOptions options;
        options.Thorough = std::find(c.options.begin(), c.options.end(), "-thorough") != c.options.end();

        // The library, in memory, into a buffer and through files.
        const CleanResult cleaned = Clean(Context::Background(), c.image, options);
        ASSERT_FALSE(cleaned.error) << cleaned.error.message();
        // From here on this list is the yardstick: the other surfaces are compared with what the
        // library reported, while the table is compared with the library only.
        const std::vector<std::string>& stays = cleaned.report.NotRemoved;
        // An empty expectation demands an empty report. A filled one asks only that its lines be
        // present, so the library may report others beside them.
        if (c.stays.empty()) {
            EXPECT_TRUE(stays.empty()) << stays.front();
        }
        for (const std::string& line : c.stays)
            EXPECT_NE(std::find(stays.begin(), stays.end(), line), stays.end()) << line;
        // The buffer is sized before the cleaning from the input length and options alone. The
        // reports are then compared as wholes, not just their NotRemoved lists.
        Bytes buffer(CleanBound(c.image.size(), options));
        const CleanIntoResult into = CleanInto(Context::Background(), c.image, buffer, options);
        ASSERT_FALSE(into.error) << into.error.message();
        EXPECT_EQ(into.report, cleaned.report);
        const CleanFileResult file = CleanFile(Context::Background(), input, output, options);
        ASSERT_FALSE(file.error) << file.error.message();
        EXPECT_EQ(file.report, cleaned.report);

        // The JSON, by itself and through the C interface.
        const std::string json = cli::toJSON(cleaned.report);
        // With nothing left over the key is missing altogether rather than present with an empty
        // array, so a reader of the JSON has to allow for its absence.
        if (stays.empty()) {
            EXPECT_EQ(json.find("not_removed"), std::string::npos) << json;
        } else {
            EXPECT_NE(json.find(R"("not_removed":)" + jsonList(stays)), std::string::npos) << json;
        }
        quorlix_options copts = QUORLIX_OPTIONS_INIT;
        copts.thorough = options.Thorough;
        // The result belongs to the caller and is released by the library's own function. Holding
        // it in a unique_ptr frees it on each way out of the loop body.
        std::unique_ptr<quorlix_result, decltype(&quorlix_result_free)> viaC(
            quorlix_clean(c.image.data(), c.image.size(), &copts), &quorlix_result_free);
        // One operand is a std::string, so the text is compared and not the pointer.
        EXPECT_EQ(quorlix_result_json(viaC.get()), json);

        // The single-file report: a line for each, and the exit of a cleaning done.
        std::vector<std::string> args = {"quorlix"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ConsoleOutcome o = runConsole(joinedArgs(args, {input.string(), (dir / "cli-out").string()}));
        EXPECT_EQ(o.code, 0) << o.err;
        std::vector<std::string> said;
        // The prefix "not removed: " is 13 characters long, so substr(13) leaves the bare line as
        // the library gave it. Comparing the collected list then checks number and order as well.
        for (const std::string& line : textLines(o.out))
            if (line.rfind("not removed: ", 0) == 0) said.push_back(line.substr(13));
        EXPECT_EQ(said, stays) << o.out;

        // -check: found, with exit 1, whenever something stays.
        const bool changes = cleaned.output != c.image;
        // A file can count as found although cleaning would not change a byte of it, when all that
        // is left is something only -thorough removes.
        const bool found = changes || !stays.empty();
        std::vector<std::string> check = args;
        // Options are inserted right after the program name, so they stay ahead of the file names
        // appended later.
        check.insert(check.begin() + 1, "-check");
        o = runConsole(joinedArgs(check, {input.string()}));
        EXPECT_EQ(o.code, found ? 1 : 0) << o.out << o.err;
        const std::string line = lineAbout(o.out, input);
        EXPECT_EQ(line.rfind(input.string() + (found ? ": found" : ": clean"), 0), 0u) << line;
        // Each leftover adds its own "; not removed: " part, in report order. With no leftovers
        // the string is empty and the search for it succeeds trivially, so those cases rest on the
        // checks of the outcome word.
        std::string named;
        for (const std::string& s : stays) named += "; not removed: " + s;
        EXPECT_NE(line.find(named), std::string::npos) << line;
        if (!changes) {
            EXPECT_EQ(line.find("removable"), std::string::npos) << "nothing to count: " << line;
        }

        std::vector<std::string> checkJSON = check;
        checkJSON.insert(checkJSON.begin() + 1, "-json");
        o = runConsole(joinedArgs(checkJSON, {input.string()}));
        EXPECT_EQ(o.code, found ? 1 : 0);
        // Only the first line is examined, because with a single input that is where its JSON
        // record stands.
        const std::string first = textLines(o.out).front();
        EXPECT_NE(first.find(found ? R"("outcome":"found")" : R"("outcome":"clean")"), std::string::npos) << first;
        if (!stays.empty()) {
            EXPECT_NE(first.find(R"("not_removed":)" + jsonList(stays)), std::string::npos) << first;
        }

        // The arguments here are written out without the case's options, so the run matches the
        // expected outcome only for cases cleaned in the default mode.
        if (!options.Thorough) {
            o = runConsole({"quorlix", "-check", "-findings", input.string()});
            EXPECT_EQ(o.code, found ? 1 : 0);
            EXPECT_NE(lineAbout(o.out, input).find(found ? ": found" : ": clean"), std::string::npos) << o.out;
        }

        // In place: a file left as it is is never called clean while something stays.
        std::vector<std::string> inplace = args;
        // This run comes last because it may rewrite the input, which the commands before it need
        // in its first state.
        inplace.insert(inplace.begin() + 1, "-inplace");
        o = runConsole(joinedArgs(inplace, {input.string()}));
        // Unlike -check, the in-place run exits with 0 even when something stays: the cleaning was
        // done, and the line tells what is left.
        EXPECT_EQ(o.code, 0) << o.err;
        const std::string placed = lineAbout(o.out, input);
        // A change wins over a leftover: both.jpg loses its EXIF and is called cleaned, although
        // its vendor segment stays and is named on the same line. Only an unchanged file is called
        // found or clean.
        const std::string outcome = changes ? ": cleaned" : stays.empty() ? ": clean" : ": found";
        EXPECT_EQ(placed.rfind(input.string() + outcome, 0), 0u) << placed;
        EXPECT_NE(placed.find(named), std::string::npos) << placed;
    }
}

// A movie's report, built as its walker gives it, reads the same in a batch
// line and its JSON: found, with the track it keeps.
TEST(Verdicts, BatchLinesNameWhatAMovieKeeps) {
    // Filled in by hand, so this test covers only how the batch writers word a report and needs no
    // movie file.
    Report r;
    r.Format = "mp4";
    r.InputBytes = r.OutputBytes = 4096;
    r.NotRemoved = {"timed metadata track 3 (mebx): -thorough removes it"};
    cli::batch::FileOutcome file;
    file.path = "clip.mp4";
    file.outcome = cli::batch::Outcome::Found;
    file.report = r;
    // Equal input and output sizes and no removed items leave nothing to say between the outcome
    // and the leftover.
    EXPECT_EQ(cli::batch::textLine(file), "clip.mp4: found; not removed: timed metadata track 3 (mebx): -thorough removes it");
    EXPECT_NE(cli::batch::jsonLine(file).find(R"("not_removed":["timed metadata track 3 (mebx): -thorough removes it"])"),
              std::string::npos);
    // The outcome holds what was assigned to it earlier, so the emptied report has to be assigned
    // again before the clean line is checked.
    r.NotRemoved.clear();
    file.report = r;
    file.outcome = cli::batch::Outcome::Clean;
    EXPECT_EQ(cli::batch::textLine(file), "clip.mp4: clean");
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// A real WebP whose RIFF text names its artist and copyright holder: the
// default cleaning keeps both, and the report and -check say so.
TEST(Verdicts, CorpusWebPNamesItsArtist) {
    const fs::path file = fs::path(QUORLIX_CORPUS_DIR) / "c2pa-rs__sdk_tests_fixtures_test.webp";
    if (!fs::exists(file)) GTEST_SKIP() << "corpus file absent: " << file;
    TempDir dir;
    // The output goes to the temporary directory, which leaves the corpus file as it is for the
    // runs that follow.
    const CleanFileResult r = CleanFile(Context::Background(), file, dir / "out.webp");
    ASSERT_FALSE(r.error) << r.error.message();
    // The exact list is expected here, in order, so a further leftover line would fail the test.
    EXPECT_EQ(r.report.NotRemoved,
              (std::vector<std::string>{"people (Artist) in a text chunk: -thorough removes it",
                                        "people (Copyright holder) in a text chunk: -thorough removes it"}));
    const ConsoleOutcome o = runConsole({"quorlix", "-check", file.string()});
    EXPECT_EQ(o.code, 1) << o.out;
    // Nothing stands between "found" and the first leftover: the default cleaning has nothing to
    // remove here, and the exit code of 1 comes from the kept names alone.
    EXPECT_NE(lineAbout(o.out, file).find(": found; not removed: people (Artist)"), std::string::npos) << o.out;
    // The lambda is called on the spot, so the option can be set by name and the result still be
    // const.
    const CleanFileResult thorough = [&] {
        CleanOptions options;
        options.Thorough = true;
        return CleanFile(Context::Background(), file, dir / "thorough.webp", options);
    }();
    ASSERT_FALSE(thorough.error) << thorough.error.message();
    EXPECT_TRUE(thorough.report.NotRemoved.empty());
}

}  // namespace
}  // namespace quorlix
