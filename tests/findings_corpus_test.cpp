// Findings over files written by real tools and over the shared corpus:
// exiftool writes the metadata and is the judge of GPS positions, cleaned
// outputs keep nothing that default cleaning claims to remove, and files
// without metadata show nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "png_builder.hpp"
#include "quorlix/findings.hpp"
#include "test_files.hpp"
#include "tiff_builder.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

// A failed read is reported with EXPECT, so the calling test goes on with whatever findings came
// back and may report more mismatches after the first. Tests that tolerate unreadable files call
// FindingsFile themselves and look at the error.
Findings findingsOf(const fs::path& path) {
    FindingsResult r = FindingsFile(Context::Background(), path);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.findings;
}

// Several findings can share a key, for instance when a file names its creator or city in more
// than one place. Their values are joined in item order and each item's own values stay adjacent,
// which expectPositionAsExiftool relies on to read latitude and longitude as pairs.
std::vector<std::string> valuesOf(const Findings& f, std::string_view key) {
    std::vector<std::string> all;
    for (const Finding& item : f.Items)
        if (item.Key == key) all.insert(all.end(), item.Values.begin(), item.Values.end());
    return all;
}

// The commands go through a shell. Single quotes keep spaces and characters such as $ in a path
// literal.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// ASSERT needs a void function and returns from this one only, so the caller goes on to its next
// step after a failed command. The tool's own output is discarded; the failure message shows the
// command line instead.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// exiftool's positions (-n: signed decimal degrees) of each file, from one
// run: the composite of the EXIF GPS tags, and the XMP one.
using Position = std::pair<double, double>;
// The map is keyed by the path as exiftool repeats it in SourceFile, which is the string put on
// the command line, so callers look files up with path.string(). A file for which no complete pair
// was read has no entry at all, and expectPositionAsExiftool takes that absence to mean that
// exiftool sees no position.
std::map<std::string, std::vector<Position>> exiftoolPositions(const std::vector<fs::path>& files) {
    std::string command = "exiftool -n -j -G1 -Composite:GPSLatitude -Composite:GPSLongitude -XMP-exif:GPSLatitude "
                          "-XMP-exif:GPSLongitude";
    for (const fs::path& f : files) command += " " + quoted(f);
    const std::string json = testfs::commandOutput(command + " 2>/dev/null");
    // With -j exiftool prints an array with one flat object per file. The requested tags are plain
    // numbers, so matching from a brace to the next one without nesting yields one file at a time,
    // and a latitude cannot be paired with another file's longitude.
    static const std::regex object("\\{[^{}]*\\}");
    static const std::regex source("\"SourceFile\": \"([^\"]*)\"");
    std::map<std::string, std::vector<Position>> out;
    for (std::sregex_iterator it(json.begin(), json.end(), object), end; it != end; ++it) {
        const std::string text = it->str();
        std::smatch s;
        if (!std::regex_search(text, s, source)) continue;
        // These are the group prefixes -G1 puts before the tag names in the JSON. A file can
        // contribute two positions, the EXIF composite first and then the XMP one, and each is
        // checked separately.
        for (std::string group : {"Composite", "XMP-exif"}) {
            // With -n the values are bare signed numbers, so the pattern starts right after the
            // colon and the space. The e and the minus inside the class admit exponents, as in
            // 5e-05 close to the equator.
            const std::regex lat("\"" + group + ":GPSLatitude\": (-?[0-9.e-]+)");
            const std::regex lon("\"" + group + ":GPSLongitude\": (-?[0-9.e-]+)");
            std::smatch a, b;
            // Both halves must be there: a latitude without its longitude is ignored. The map
            // entry is created only here, so a file without a full pair stays out of the map.
            if (std::regex_search(text, a, lat) && std::regex_search(text, b, lon))
                out[s[1].str()].emplace_back(std::stod(a[1].str()), std::stod(b[1].str()));
        }
    }
    return out;
}

// Each position exiftool sees is one of ours within 1e-6 degrees, and we see
// none where it sees none.
void expectPositionAsExiftool(const std::map<std::string, std::vector<Position>>& positions, const fs::path& file,
                              const Findings& f) {
    // A flat list in which latitude and longitude alternate: two positions give four values.
    std::vector<std::string> ours = valuesOf(f, "gps-position");
    auto found = positions.find(file.string());
    if (found == positions.end()) {
        // The streamed message is evaluated only when the check fails, that is when the list has
        // an element, so front() is not reached on an empty list. The other checks that print
        // front() rely on the same.
        EXPECT_TRUE(ours.empty()) << "a position exiftool does not see: " << ours.front();
        return;
    }
    // The comparison runs from exiftool's positions to ours. A further position of ours passes as
    // long as each of theirs has a partner.
    for (const Position& theirs : found->second) {
        bool matched = false;
        // Steps over whole pairs. The i + 1 bound keeps an empty list or an unpaired last value
        // from being read past the end; with no pairs, matched stays false and the check below
        // fails. A difference of 1e-6 degrees of latitude is about 0.11 m on the ground, which
        // leaves room for rounding in rational and decimal notations.
        for (std::size_t i = 0; i + 1 < ours.size(); i += 2)
            matched |= std::fabs(std::stod(ours[i]) - theirs.first) < 1e-6 &&
                       std::fabs(std::stod(ours[i + 1]) - theirs.second) < 1e-6;
        EXPECT_TRUE(matched) << "exiftool sees " << theirs.first << ", " << theirs.second;
    }
}

// A 96x64 PPM picture with some structure, for cjpeg.
void writePicture(const fs::path& path, int width, int height) {
    // Binary PPM: a text header with the size and the maximum sample value 255, then three bytes
    // per pixel, row by row, with no padding.
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // Pixel (10, 5) becomes red 20, green 15 and blue (10 ^ 5) * 4 = 60. Blue can exceed a byte
    // and wraps: at (64, 63) it is 127 * 4 = 508, stored as 252. That does no harm, since the
    // picture only needs some variation.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ppm += {static_cast<char>(x * 2), static_cast<char>(y * 3), static_cast<char>((x ^ y) * 4)};
    testfs::writeFile(path, Bytes(ppm.begin(), ppm.end()));
}

// An empty value asks only that the finding be there.
struct Expected {
    // Views, not copies: the text must outlive the table, which the string literals used in both
    // tables do. Only the generated test gives an empty value its special meaning;
    // KnownValuesOfRealFiles compares each value as it stands.
    std::string_view key, value;
};

struct Generated {
    const char* name;
    // "jpg", "png", "webp", "tif", "mov", or "jxl": a JPEG exiftool writes
    // to, then made JPEG XL by cjxl, which compresses its EXIF and XMP.
    const char* base;
    // Each argument is put between single quotes before it reaches the shell, so it may hold
    // spaces but not a single quote.
    std::vector<std::string> exiftoolArgs;
    // GPS positions are not listed here, because they are compared with what exiftool reads back
    // from the file. Altitudes are listed, since that comparison covers latitude and longitude
    // only.
    std::vector<Expected> expected;
};

const std::vector<Generated>& generatedCases() {
    // Expected values are in the form the findings use, which can differ from what was written.
    // Altitude 35 is expected as "35.0 m", the EXIF date and its separate offset as one value
    // "2024:05:06 07:08:09 +02:00", and the QuickTime date 2024:05:06 07:08:09+02:00 as
    // "2024-05-06T07:08:09+0200".
    static const std::vector<Generated> cases = {
        {"EXIF in JPEG", "jpg",
         {"-EXIF:Make=QuorlixCam", "-EXIF:Model=QC-1", "-EXIF:SerialNumber=SN-0042-7731",
          "-EXIF:LensSerialNumber=LENS-99120", "-EXIF:OwnerName=Jane Doe", "-EXIF:Artist=Jane Artist",
          "-EXIF:Copyright=Jane Holder", "-EXIF:DateTimeOriginal=2024:05:06 07:08:09", "-EXIF:OffsetTimeOriginal=+02:00",
          "-EXIF:GPSLatitude=48.858370", "-EXIF:GPSLatitudeRef=S", "-EXIF:GPSLongitude=2.294481",
          "-EXIF:GPSLongitudeRef=W", "-EXIF:GPSAltitude=35", "-EXIF:GPSAltitudeRef=0", "-EXIF:Software=Snap 3",
          "-EXIF:ImageUniqueID=0123456789abcdef"},
         {{"make", "QuorlixCam"}, {"model", "QC-1"}, {"body-serial", "SN-0042-7731"}, {"lens-serial", "LENS-99120"},
          {"owner", "Jane Doe"}, {"artist", "Jane Artist"}, {"copyright", "Jane Holder"},
          {"taken", "2024:05:06 07:08:09 +02:00"}, {"gps-altitude", "35.0 m"}, {"software", "Snap 3"},
          {"unique-id", "0123456789abcdef"}}},
        {"XMP creator and contact in JPEG", "jpg",
         {"-XMP-dc:Creator=Jane Doe", "-XMP-iptcCore:CreatorWorkEmail=jane@example.org",
          "-XMP-iptcCore:CreatorWorkTelephone=+33 1 23 45 67 89", "-XMP-iptcCore:CreatorAddress=1 rue de la Paix",
          "-XMP-iptcCore:CreatorCity=Lyon", "-XMP-photoshop:City=Paris", "-XMP-photoshop:Credit=Studio J",
          "-XMP-exif:GPSLatitude=48.858370 N", "-XMP-exif:GPSLongitude=2.294481 E", "-XMP-xmp:CreatorTool=Editor 7",
          "-XMP-dc:Description=our flat"},
         {{"creator", "Jane Doe"}, {"contact-email", "jane@example.org"}, {"contact-phone", "+33 1 23 45 67 89"},
          {"contact-address", "1 rue de la Paix"}, {"contact-city", "Lyon"}, {"city", "Paris"},
          {"credit", "Studio J"}, {"software", "Editor 7"}, {"description", "our flat"}}},
        {"IPTC by-line and city in JPEG", "jpg",
         {"-IPTC:By-line=Jane Doe", "-IPTC:City=Paris", "-IPTC:Sub-location=Tour Eiffel", "-IPTC:Keywords=family",
          "-IPTC:Caption-Abstract=birthday at home", "-IPTC:CopyrightNotice=Jane Doe 2024"},
         {{"by-line", "Jane Doe"}, {"city", "Paris"}, {"sublocation", "Tour Eiffel"}, {"keywords", "family"},
          {"description", "birthday at home"}, {"copyright", "Jane Doe 2024"}}},
        {"EXIF and text in PNG", "png",
         {"-EXIF:Make=QuorlixCam", "-EXIF:SerialNumber=BODY-558812", "-EXIF:GPSLatitude=35.6586",
          "-EXIF:GPSLatitudeRef=N", "-EXIF:GPSLongitude=139.7454", "-EXIF:GPSLongitudeRef=E", "-PNG:Author=Jane Doe",
          "-PNG:Comment=taken at home"},
         {{"make", "QuorlixCam"}, {"body-serial", "BODY-558812"}, {"author", "Jane Doe"}, {"comment", "taken at home"}}},
        {"EXIF and XMP in WebP", "webp",
         {"-EXIF:Model=QC-2", "-EXIF:GPSLatitude=40.6892", "-EXIF:GPSLatitudeRef=N", "-EXIF:GPSLongitude=74.0445",
          "-EXIF:GPSLongitudeRef=W", "-XMP-dc:Creator=Jane Doe"},
         {{"model", "QC-2"}, {"creator", "Jane Doe"}}},
        {"EXIF and XMP in JPEG XL, compressed", "jxl",
         {"-EXIF:Make=QuorlixCam", "-EXIF:Model=QC-3", "-EXIF:SerialNumber=SN-JXL-1", "-EXIF:GPSLatitude=51.5007",
          "-EXIF:GPSLatitudeRef=N", "-EXIF:GPSLongitude=0.1246", "-EXIF:GPSLongitudeRef=W", "-XMP-dc:Creator=Jane Doe",
          "-XMP-photoshop:City=London"},
         {{"make", "QuorlixCam"}, {"model", "QC-3"}, {"body-serial", "SN-JXL-1"}, {"creator", "Jane Doe"},
          {"city", "London"}, {"jpeg-reconstruction", ""}}},
        {"text tags, EXIF, GPS, XMP and IPTC in TIFF", "tif",
         {"-IFD0:Artist=Jane Artist", "-IFD0:Copyright=Jane Holder", "-IFD0:Software=Scan 2", "-IFD0:HostComputer=desk-7",
          "-IFD0:Make=QuorlixScan", "-IFD0:Model=QS-1", "-IFD0:ModifyDate=2024:05:06 07:08:09",
          "-IFD0:ImageDescription=the deeds of the house", "-ExifIFD:SerialNumber=BODY-77", "-ExifIFD:OwnerName=Jane Doe",
          "-EXIF:GPSLatitude=-22.9519", "-EXIF:GPSLatitudeRef=S", "-EXIF:GPSLongitude=-43.2105",
          "-EXIF:GPSLongitudeRef=W", "-XMP-dc:Creator=Jane Doe", "-IPTC:City=Rio", "-IPTC:By-line=Jane Byline"},
         {{"artist", "Jane Artist"}, {"copyright", "Jane Holder"}, {"software", "Scan 2"}, {"computer", "desk-7"},
          {"make", "QuorlixScan"}, {"model", "QS-1"}, {"modified", "2024:05:06 07:08:09"},
          {"description", "the deeds of the house"}, {"body-serial", "BODY-77"}, {"owner", "Jane Doe"},
          {"creator", "Jane Doe"}, {"city", "Rio"}, {"by-line", "Jane Byline"}}},
        {"QuickTime keys, user data and XMP in MOV", "mov",
         {"-Keys:GPSCoordinates=-33.8688, 151.2093, 12", "-Keys:Make=Apple", "-Keys:Model=iPhone 15",
          "-Keys:Software=17.1", "-Keys:CreationDate=2024:05:06 07:08:09+02:00", "-UserData:Artist=Jane Artist",
          "-XMP-dc:Creator=Jane Doe"},
         {{"make", "Apple"}, {"model", "iPhone 15"}, {"software", "17.1"}, {"created", "2024-05-06T07:08:09+0200"},
          {"gps-altitude", "12.0 m"}, {"artist", "Jane Artist"}, {"creator", "Jane Doe"}}},
        {"user data location in MOV", "mov",
         {"-UserData:GPSCoordinates=40.6892, -74.0445", "-UserData:Make=QuorlixCam", "-UserData:Model=QC-4"},
         {{"make", "QuorlixCam"}, {"model", "QC-4"}}},
    };
    return cases;
}

// Without these two the whole generated test is skipped. A missing tool from toolOf skips only the
// cases with that base.
bool haveTools() { return testfs::haveCommand("exiftool") && testfs::haveCommand("cjpeg"); }

// The tool a base needs beside exiftool and cjpeg, if any.
std::string_view toolOf(std::string_view base) { return base == "jxl" ? "cjxl" : base == "mov" ? "ffmpeg" : ""; }

// A one-strip 4x3 grey TIFF with the tags a reader needs and no others.
Bytes plainTIFF() {
    tiff::Builder b(tiff::Order::Little);
    // The pixels must be appended before the directory: they then start right after the 8-byte
    // TIFF header, which is the offset 8 given in tag 273. Their 4 * 3 = 12 bytes are the count in
    // tag 279.
    b.appendRaw({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});
    // Entries are in ascending tag order, as TIFF requires. They give width 4, height 3, 8 bits
    // per sample, no compression, black as zero, one sample per pixel and all 3 rows in a single
    // strip. The pointer helper also serves for tag 279, where the number is a length and not an
    // offset.
    b.ifd({b.shortValue(256, 4), b.shortValue(257, 3), b.shortValue(258, 8), b.shortValue(259, 1), b.shortValue(262, 1),
           tiff::Builder::pointer(273, 8), b.shortValue(277, 1), b.shortValue(278, 3), tiff::Builder::pointer(279, 12)});
    return b.tiffData();
}

// The file exiftool writes to: for "jxl", the JPEG it is made from.
fs::path baseFile(const testfs::TempDir& dir, std::string_view base, const std::string& name) {
    fs::path out = dir / (name + "." + std::string(base == "jxl" ? "jpg" : base));
    if (base == "jpg" || base == "jxl") {
        // The picture stays in the directory after this call, and the JPEG XL case later encodes
        // its plain file straight from it.
        writePicture(dir / "picture.ppm", 96, 64);
        run("cjpeg -outfile " + quoted(out) + " " + quoted(dir / "picture.ppm"));
    } else if (base == "tif") {
        testfs::writeFile(out, plainTIFF());
    } else if (base == "mov") {
        // Bit-exact: no encoder name, no dates.
        run("ffmpeg -nostdin -y -f lavfi -i color=red:s=32x32:d=0.2 -c:v mpeg4 -fflags +bitexact -map_metadata -1 " +
            quoted(out));
    } else if (base == "png") {
        testfs::writeFile(out, png::minimalImage());
    } else {
        // What is left is "webp": a lossless picture of one colour, 4x4 pixels, in a file with no
        // other chunks passed in.
        testfs::writeFile(out, webp::file({webp::vp8lSolid(4, 4, 0xFF204060)}));
    }
    return out;
}

// Each case makes a base file, lets exiftool write to it, compares the findings with the expected
// values and with exiftool's positions, then cleans the file and looks again. Last, an untouched
// base file must show nothing, which proves that the findings came from the written tags and not
// from the tool that made the base.
TEST(FindingsGenerated, WhatExiftoolWroteIsFoundWithItsValue) {
    if (!haveTools()) GTEST_SKIP() << "exiftool or cjpeg not installed";
    testfs::TempDir dir;
    int n = 0;
    for (const Generated& c : generatedCases()) {
        SCOPED_TRACE(c.name);
        const std::string_view base = c.base;
        if (!toolOf(base).empty() && !testfs::haveCommand(toolOf(base))) continue;
        // The number gives each case a file of its own, since several share an extension. It is
        // raised here, so the first case uses case0 and, further down, plain1.
        const fs::path written = baseFile(dir, base, "case" + std::to_string(n++));
        // Without -overwrite_original exiftool would leave a backup copy of each file beside it.
        std::string command = "exiftool -q -q -overwrite_original";
        for (const std::string& arg : c.exiftoolArgs) command += " '" + arg + "'";
        run(command + " " + quoted(written));
        fs::path file = written;
        // From a JPEG, cjxl by default keeps the data needed to rebuild that JPEG exactly, which
        // is why this case also expects a jpeg-reconstruction finding.
        if (base == "jxl") {
            file.replace_extension(".jxl");
            run("cjxl " + quoted(written) + " " + quoted(file));
        }
        Findings f = findingsOf(file);
        for (const Expected& e : c.expected) {
            std::vector<std::string> values = valuesOf(f, e.key);
            if (e.value.empty())
                EXPECT_FALSE(values.empty()) << e.key << " should be found";
            else
                EXPECT_NE(std::find(values.begin(), values.end(), e.value), values.end())
                    << e.key << " should hold " << e.value;
        }
        // exiftool does not read compressed JPEG XL boxes: the JPEG they
        // came from holds the same position.
        auto positions = exiftoolPositions({written});
        // expectPositionAsExiftool looks positions up by the path of the file it judges, so the
        // JPEG's entry is repeated under the .jxl name. The entry exists because the jxl case
        // writes GPS tags.
        if (written != file) positions[file.string()] = positions[written.string()];
        expectPositionAsExiftool(positions, file, f);
        EXPECT_TRUE(f.Notes.empty()) << f.Notes.front();
        // Cleaned, nothing default cleaning claims to remove is left.
        CleanResult cleaned = Clean(Context::Background(), testfs::readFile(file));
        // This ends the whole test, later cases included, because there is no output left to
        // examine.
        ASSERT_FALSE(cleaned.error) << cleaned.error.message();
        // The loop binds to a data member of the temporary result, which keeps that result alive
        // until the loop ends. Going through an accessor function instead could leave the loop
        // with a dangling reference. Findings that default cleaning does not claim to remove may
        // remain.
        for (const Finding& item : FindingsBytes(Context::Background(), cleaned.output).findings.Items)
            EXPECT_NE(item.RemovedBy, RemovedBy::DefaultCleaning) << item.Key << " is still there";
        // The base file itself shows nothing.
        fs::path plain = baseFile(dir, base, "plain" + std::to_string(n));
        if (base == "jxl") {
            // Made from pixels, so that no JPEG reconstruction data is kept.
            plain.replace_extension(".jxl");
            run("cjxl " + quoted(dir / "picture.ppm") + " " + quoted(plain));
        }
        EXPECT_TRUE(findingsOf(plain).Items.empty());
    }
}

TEST(FindingsGenerated, ACroppedPhotoKeepsItsUncroppedThumbnail) {
    if (!haveTools() || !testfs::haveCommand("jpegtran")) GTEST_SKIP() << "exiftool, cjpeg or jpegtran not installed";
    testfs::TempDir dir;
    // The thumbnail has the proportions of the 96x64 photo at half its size, so it stands for the
    // whole picture as it was before cropping.
    writePicture(dir / "thumb.ppm", 48, 32);
    run("cjpeg -outfile " + quoted(dir / "thumb.jpg") + " " + quoted(dir / "thumb.ppm"));
    fs::path photo = baseFile(dir, "jpg", "photo");
    // With <= exiftool takes the tag's value from the contents of the named file. The quotes
    // surround option and path together, because a bare < would be a redirection to the shell.
    run("exiftool -q -q -overwrite_original '-ThumbnailImage<=" + (dir / "thumb.jpg").string() + "' " + quoted(photo));
    // Cropped to its top-left quarter; the metadata, thumbnail included, is copied as it was.
    const fs::path cropped = dir / "cropped.jpg";
    // Without -copy all, jpegtran would carry over comments only and the EXIF thumbnail would be
    // lost. The crop starts at 0,0, on a block boundary, so jpegtran does not have to move its
    // corner.
    run("jpegtran -copy all -crop 48x32+0+0 -outfile " + quoted(cropped) + " " + quoted(photo));

    Findings f = findingsOf(cropped);
    // Comparing the whole list also fails on a second thumbnail finding. 48x32 is the size of the
    // embedded picture, which here equals that of the crop.
    EXPECT_EQ(valuesOf(f, "thumbnail"), std::vector<std::string>{"48x32"});
    for (const Finding& item : f.Items)
        if (item.Key == "thumbnail") {
            EXPECT_EQ(item.Category, FindingCategory::HiddenPicture);
            EXPECT_EQ(item.Container, "EXIF");
            EXPECT_EQ(item.RemovedBy, RemovedBy::DefaultCleaning);
        }
    CleanResult cleaned = Clean(Context::Background(), testfs::readFile(cropped));
    ASSERT_FALSE(cleaned.error);
    // Stricter than the generated cases: no finding of any kind may be left, whatever its
    // RemovedBy says.
    EXPECT_TRUE(FindingsBytes(Context::Background(), cleaned.output).findings.Items.empty());
}

// ---- the shared corpus ------------------------------------------------------------------

std::vector<fs::path> corpusImages() {
    // An empty list is how the tests that use this function recognise that the corpus is absent,
    // and they skip themselves then.
    return testfs::corpusFiles({".jpg", ".jpeg", ".png", ".webp", ".heic", ".HEIC", ".avif", ".gif", ".jxl", ".tif",
                                ".tiff", ".dng", ".mp4", ".mov"});
}

TEST(FindingsCorpus, GPSPositionsAgreeWithExiftool) {
    std::vector<fs::path> files = corpusImages();
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    if (!testfs::haveCommand("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // One run for the whole corpus, as starting exiftool anew for each file would be slow.
    const auto theirs = exiftoolPositions(files);
    int positions = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        FindingsResult r = FindingsFile(Context::Background(), file);
        // Files the library reports an error for are passed over, so the minimum count at the end
        // is what keeps the test from passing with nothing compared.
        if (r.error) continue;
        expectPositionAsExiftool(theirs, file, r.findings);
        // Counts files that have a position, not positions: a file with both an EXIF and an XMP
        // one adds 1.
        positions += valuesOf(r.findings, "gps-position").empty() ? 0 : 1;
    }
    EXPECT_GE(positions, 4) << "the corpus holds phone and camera photos with positions";
}

// Every camera, internal and lens serial exiftool reads from a real file,
// from any of its groups, is among the file's findings.
TEST(FindingsCorpus, SerialsExiftoolReadsAreFound) {
    std::vector<fs::path> files = corpusImages();
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    if (!testfs::haveCommand("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // The values as stored (-n): exiftool spells some internal serials out in
    // words. One run for all files: each file's values follow its "========" line.
    std::string command = "exiftool -a -n -s3 -SerialNumber -InternalSerialNumber -LensSerialNumber -CameraSerialNumber";
    for (const fs::path& file : files) command += " '" + file.string() + "'";
    std::map<std::string, std::vector<std::string>> theirs;
    std::istringstream lines(testfs::commandOutput(command + " 2>/dev/null"));
    // exiftool prints the "========" lines only when given several files. For a single file the
    // name is set in advance, or its values would be dropped for want of an owner.
    std::string current = files.size() == 1 ? files[0].string() : "";
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // The prefix is eight equals signs and a space, so the path starts at index 9. Other lines
        // are values of the current file, except blank ones and the closing count of image files
        // read. Trailing spaces are stripped first, because padded values would not equal ours.
        if (line.starts_with("======== ")) current = line.substr(9);
        else if (!line.empty() && !current.empty() && line.find("image files read") == std::string::npos)
            theirs[current].push_back(line);
    }
    int serials = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        FindingsResult r = FindingsFile(Context::Background(), file);
        if (r.error) continue;
        std::vector<std::string> ours;
        // The suffix takes in body-serial and lens-serial alike, so a serial counts as found even
        // if the two sides file it under different kinds.
        for (const Finding& f : r.findings.Items)
            if (f.Key.ends_with("serial")) ours.insert(ours.end(), f.Values.begin(), f.Values.end());
        // Indexing adds an empty list for a file without serials, and the loop then does nothing.
        for (const std::string& serial : theirs[file.string()]) {
            ++serials;
            EXPECT_NE(std::find(ours.begin(), ours.end(), serial), ours.end()) << "exiftool reads serial " << serial;
        }
    }
    EXPECT_GE(serials, 3) << "the corpus holds camera photos with serials";
}

TEST(FindingsCorpus, KnownValuesOfRealFiles) {
    if (!testfs::haveCorpus()) GTEST_SKIP() << "corpus not present";
    struct Case {
        const char* file;
        std::vector<Expected> expected;
    } cases[] = {
        {"c2pa-pub__image_jpeg_nikon-20221019-building.jpeg",
         {{"body-serial", "0030079"}, {"lens-serial", "20048824"}, {"artist", "Andy Parsons"}, {"thumbnail", "160x120"},
          {"second-image", "1620x1080"}, {"c2pa-signer", "NIKON CORPORATION"}}},
        {"c2pa-ts__tests_fixtures_amazon-titan-g1.png",
         {{"c2pa-signer", "Amazon Web Services, Inc."}, {"c2pa-software", "Titan Image Generator G1"},
          {"c2pa-ai", "trainedAlgorithmicMedia"}}},
        {"mdx__heic_IMG_1034.heic", {{"model", "iPhone 8"}, {"thumbnail", "320x240"}}},
        {"mdx__jpg_Sony-Cybershot-5-.jpg", {{"make", "SONY"}}},
        {"c2pa-rs__sdk_tests_fixtures_test.webp", {{"artist", "unknown"}, {"title", "yosemite"}}},
        {"gpmf-parser__samples_max-heromode.mp4",
         {{"body-serial", "C3353424500199"}, {"lens-serial", "C33632245042171"}, {"model", "GoPro Max"},
          {"firmware", "H19.03.01.30.00"}, {"position-track", "track 4 (gpmd)"}, {"movie-created", "2019-11-18 15:45:32 UTC"}}},
        {"mdx__mov_with-gps.mov",
         {{"make", "Apple"}, {"model", "iPhone 6"}, {"gps-altitude", "28.5 m"}, {"created", "2019-07-24T11:25:40+0300"},
          {"metadata-track", "track 3 (mebx)"}}},
        {"mdx__mp4_with-gps.mp4", {{"software", "6.0.1"}, {"maker-data", "present"}}},
        {"c2pa-rs__sdk_tests_fixtures_dashinit.mp4", {{"c2pa-signer", "Alice"}, {"software", "Lavf58.31.104"}}},
        {"c2pa-rs__sdk_tests_fixtures_video1.mp4", {{"c2pa-signer", "Bob"}, {"editing-history", "Adobe Premiere Rush (Macintosh)"}}},
        {"c2pa-rs__sdk_tests_fixtures_MultiPage.tif", {{"software", "PIXTIFF Version 0.92 (Pixel Translations Inc)"}}},
        {"libjxl-conformance__testcases_patches_input.jxl", {{"user-comment", "Screenshot"}}},
        {"c2pa-rs__sdk_tests_fixtures_sample1.jxl", {{"software", "Pixelmator Pro 3.6.16"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = testfs::corpusDir() / c.file;
        // A corpus may hold only part of these files; an absent one is passed over.
        if (!fs::exists(path)) continue;
        Findings f = findingsOf(path);
        for (const Expected& e : c.expected) {
            std::vector<std::string> values = valuesOf(f, e.key);
            // The value need only be among those found under the key, so further values from other
            // containers do not fail the test.
            EXPECT_NE(std::find(values.begin(), values.end(), e.value), values.end()) << e.key << " should hold " << e.value;
        }
    }
}

TEST(FindingsCorpus, CleanedOutputsKeepOnlyWhatCleaningSaysItKeeps) {
    std::vector<fs::path> files = corpusImages();
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    CleanOptions thorough;
    thorough.Thorough = true;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const Bytes input = testfs::readFile(file);
        // Both cleanings start from the same original bytes, so the thorough result does not
        // depend on the default one. After default cleaning, findings assigned to another remedy
        // may remain; after thorough cleaning, only those marked RemovedBy::Nothing may.
        CleanResult cleaned = Clean(Context::Background(), input);
        // A file that default cleaning refuses is not tried with the thorough options either.
        if (cleaned.error) continue;
        for (const Finding& f : FindingsBytes(Context::Background(), cleaned.output).findings.Items)
            EXPECT_NE(f.RemovedBy, RemovedBy::DefaultCleaning) << f.Key << " in " << f.Container << " is still there";
        CleanResult all = Clean(Context::Background(), input, thorough);
        if (all.error) continue;
        for (const Finding& f : FindingsBytes(Context::Background(), all.output).findings.Items)
            EXPECT_EQ(f.RemovedBy, RemovedBy::Nothing) << f.Key << " in " << f.Container << " survived -thorough";
    }
}

TEST(FindingsCorpus, NothingOnFilesWithoutMetadata) {
    if (!testfs::haveCorpus()) GTEST_SKIP() << "corpus not present";
    for (const char* name : {"c2pa-rs__sdk_tests_fixtures_test_lossless.webp", "pngsuite__png_basi6a16.png",
                             "c2pa-rs__sdk_tests_fixtures_sample1.avif", "mdx__webp_Alpha-Lossy-1-.webp",
                             "mdx__jpg_ImageTestSuite_a7326ba8f3f4559991126474dd30083d.jpg"}) {
        SCOPED_TRACE(name);
        const fs::path path = testfs::corpusDir() / name;
        if (!fs::exists(path)) continue;
        // Unlike the loops over the whole corpus, this goes through findingsOf, so a read error
        // fails the test instead of passing for a file with no findings.
        Findings f = findingsOf(path);
        EXPECT_TRUE(f.Items.empty()) << f.Items.front().Key;
    }
}

}  // namespace
}  // namespace quorlix
