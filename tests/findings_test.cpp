// Findings over built files: the values read from each kind of container,
// the hemisphere of GPS positions, hostile and damaged metadata, which
// cleaning removes what, and the console and JSON forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <functional>
#include <sstream>

#include "cli.hpp"
#include "console_run.hpp"
#include "gif_builder.hpp"
#include "jpeg_builder.hpp"
#include "report/json.hpp"
#include "png_builder.hpp"
#include "quorlix/findings.hpp"
#include "test_files.hpp"
#include "tiff_builder.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

using tiff::Builder;
using tiff::Entry;

// A reported error fails the test without ending it, and the findings are still returned. Inputs
// that are meant to be refused call FindingsBytes directly instead.
Findings findingsOf(const Bytes& input) {
    FindingsResult r = FindingsBytes(Context::Background(), input);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.findings;
}

// Gives the first item with the key, or null. The pointer leads into `f.Items`, so a result taken
// from a temporary may only be compared with null within the same expression.
const Finding* find(const Findings& f, std::string_view key) {
    for (const Finding& item : f.Items)
        if (item.Key == key) return &item;
    return nullptr;
}

// Gives a copy of the values of the first item with the key. An absent key and an item without
// values both give an empty vector, so tests that must tell them apart use find.
std::vector<std::string> valuesOf(const Findings& f, std::string_view key) {
    const Finding* item = find(f, key);
    return item ? item->Values : std::vector<std::string>{};
}

// The TIFF offsets count from the first byte after this six-byte prefix, so the builder's data
// goes in unchanged.
Bytes jpegWithEXIF(const Bytes& tiffData) {
    Bytes payload{'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiffData.begin(), tiffData.end());
    return jpeg::file({jpeg::segment(jpeg::APP1, payload)});
}

// IFD0 with a make and a pointer to a GPS directory holding a position.
Bytes gpsTIFF(tiff::Order order, std::string_view latRef, std::string_view lonRef) {
    // The GPS directory comes after IFD0 and its offset is not known yet, so the pointer starts as
    // zero and is set through its index, 1, at the end. Adding an entry before it means changing
    // that index.
    Builder b(order);
    std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme"), Builder::pointer(0x8825, 0)});
    // Degrees, minutes and seconds, each as a fraction: 3013/100 gives 30.13 seconds. The
    // longitude puts its fraction into the minutes, 1762/100 = 17.62, and leaves the seconds zero,
    // so both ways of writing a position are read.
    Entry lat{0x0002, tiff::RATIONAL, 3, b.rationals({{48, 1}, {51, 1}, {3013, 100}}), std::nullopt};
    Entry lon{0x0004, tiff::RATIONAL, 3, b.rationals({{2, 1}, {1762, 100}, {0, 1}}), std::nullopt};
    // The altitude is 355/10 = 35.5 m, and the reference byte 1 puts it below sea level. The
    // reference stands after the value it belongs to, out of tag order, so a reader that applies
    // it only when it comes first would lose the minus sign.
    std::uint32_t gps = b.ifd({Builder::ascii(0x0001, latRef), lat, Builder::ascii(0x0003, lonRef), lon,
                               b.rational(0x0006, 355, 10), {0x0005, tiff::BYTE, 1, {1}, std::nullopt}});
    b.setField(ifd0, 1, gps);
    return b.tiffData();
}

TEST(Findings, GPSPositionInDecimalDegreesWithTheHemisphere) {
    // In decimal degrees these are 48.8583694 and 2.2936667, computed here apart from the library.
    const double lat = 48 + 51 / 60.0 + 30.13 / 3600, lon = 2 + 17.62 / 60;
    struct Case {
        tiff::Order order;
        std::string_view latRef, lonRef;
        double lat, lon;
    } cases[] = {
        {tiff::Order::Little, "N", "E", lat, lon},
        {tiff::Order::Big, "S", "W", -lat, -lon},
        {tiff::Order::Big, "N", "W", lat, -lon},
        {tiff::Order::Little, "S", "E", -lat, lon},
    };
    // The four cases cover each pair of hemisphere letters. The stored numbers are the same and
    // not negative in each of them, so the sign can only come from the letters.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.latRef) + std::string(c.lonRef));
        Findings f = findingsOf(jpegWithEXIF(gpsTIFF(c.order, c.latRef, c.lonRef)));
        std::vector<std::string> position = valuesOf(f, "gps-position");
        // Must hold before the two elements are read, so it ends the test when it fails.
        ASSERT_EQ(position.size(), 2u);
        // Positions are printed with seven decimals, so rounding alone shifts a value by at most
        // 0.00000005, which is within the tolerance.
        EXPECT_NEAR(std::stod(position[0]), c.lat, 1e-7);
        EXPECT_NEAR(std::stod(position[1]), c.lon, 1e-7);
        EXPECT_EQ(valuesOf(f, "gps-altitude"), std::vector<std::string>{"-35.5 m"});  // below sea level
        EXPECT_EQ(find(f, "gps-position")->Category, FindingCategory::Location);
        EXPECT_EQ(f.Items.front().Key, "gps-position") << "location comes first";
        EXPECT_TRUE(f.Notes.empty());
    }
}

TEST(Findings, EXIFFieldsByCategory) {
    Builder b(tiff::Order::Big);
    std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme"), Builder::ascii(0x0110, "X100"),
                                Builder::ascii(0x013B, "Jane Doe"), Builder::ascii(0x8298, "(c) Jane"),
                                Builder::ascii(0x0131, "Editor 2"), Builder::pointer(0x8769, 0)});
    std::uint32_t exif = b.ifd({Builder::ascii(0x9003, "2024:05:06 07:08:09"), Builder::ascii(0x9011, "+02:00"),
                                Builder::ascii(0xA430, "Jane's camera"), Builder::ascii(0xA431, "SN-1234"),
                                Builder::ascii(0xA435, "LENS-9")});
    // The pointer is the sixth entry of IFD0, so its index is 5.
    b.setField(ifd0, 5, exif);
    Findings f = findingsOf(jpegWithEXIF(b.tiffData()));
    // The time taken is put together from two entries: the date and time from 0x9003, then a space
    // and the offset from 0x9011.
    struct Expect {
        std::string_view key;
        FindingCategory category;
        std::string value;
    } expected[] = {
        {"make", FindingCategory::Device, "Acme"},         {"model", FindingCategory::Device, "X100"},
        {"body-serial", FindingCategory::Device, "SN-1234"}, {"lens-serial", FindingCategory::Device, "LENS-9"},
        {"owner", FindingCategory::Device, "Jane's camera"}, {"artist", FindingCategory::People, "Jane Doe"},
        {"copyright", FindingCategory::People, "(c) Jane"}, {"software", FindingCategory::Software, "Editor 2"},
        {"taken", FindingCategory::Time, "2024:05:06 07:08:09 +02:00"},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(std::string(e.key));
        const Finding* item = find(f, e.key);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->Values, std::vector<std::string>{e.value});
        EXPECT_EQ(item->Category, e.category);
        EXPECT_EQ(item->Container, "EXIF");
        EXPECT_EQ(item->RemovedBy, RemovedBy::DefaultCleaning);
    }
    // Items must come grouped, with categories in the order in which the enum declares them.
    // Starting at 1 leaves each item with one before it to compare with.
    for (std::size_t i = 1; i < f.Items.size(); ++i) EXPECT_LE(f.Items[i - 1].Category, f.Items[i].Category);
}

TEST(Findings, DamagedDirectoriesGiveWhatCouldBeReadAndANote) {
    struct Case {
        const char* name;
        Bytes tiffData;
        std::string_view expectedKey;  // still found; empty for none
        std::string_view note;         // part of the note
    };
    // Each input is built in its own block, so the builders cannot mix. Apart from the last two
    // cases the make in IFD0 is intact and must still be found.
    std::vector<Case> cases;
    {
        Builder b(tiff::Order::Little);
        // The offset lies close to the top of the 32-bit range, so adding a directory's length to
        // it in 32 bits could wrap round to a place inside the data.
        b.ifd({Builder::ascii(0x010F, "Acme"), Builder::pointer(0x8825, 0xFFFFFF00)});
        cases.push_back({"GPS pointer outside the data", b.tiffData(), "make", "GPS directory is damaged"});
    }
    {
        Builder b(tiff::Order::Big);
        std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme"), Builder::pointer(0x8769, 0)});
        // The Exif pointer lands on an entry count far beyond the data.
        b.setField(ifd0, 1, b.size());
        // The pointer was set to the size before this call, so it leads to exactly these two
        // bytes. They announce 65535 entries of 12 bytes, 786420 bytes in all, and nothing follows
        // them.
        b.appendRaw({0xFF, 0xFF});
        Bytes data = b.tiffData();
        cases.push_back({"Exif directory cut short", data, "make", "Exif directory is damaged"});
    }
    {
        Builder b(tiff::Order::Little);
        std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme")});
        // The link stands after the two-byte count and the single entry of 12 bytes. In
        // little-endian order its fourth byte is the highest, so changing that one byte turns the
        // offset from zero into 0x7F000000.
        Bytes data = b.tiffData();
        data[ifd0 + 2 + 12 + 3] = 0x7F;  // the link to IFD1, far outside
        cases.push_back({"thumbnail directory outside the data", data, "make", "thumbnail directory"});
    }
    cases.push_back({"no TIFF header", tiff::text("nonsense bytes"), "", "EXIF could not be read"});
    {
        Builder b(tiff::Order::Big);
        // The 400 characters would run from offset 16 to 416, but the data is only a few dozen
        // bytes long. With neither a key nor a note expected, this case checks just that reading
        // goes on without an error.
        b.ifd({{0x010F, tiff::ASCII, 400, {}, 0x10}});  // a value longer than the data
        cases.push_back({"value outside the data", b.tiffData(), "", ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Findings f = findingsOf(jpegWithEXIF(c.tiffData));
        if (!c.expectedKey.empty()) {
            EXPECT_NE(find(f, c.expectedKey), nullptr);
        }
        if (c.note.empty()) continue;
        // Exactly one note: the same damage must not be reported twice.
        ASSERT_EQ(f.Notes.size(), 1u);
        EXPECT_NE(f.Notes[0].find(c.note), std::string::npos) << f.Notes[0];
    }
}

TEST(Findings, AFileDamagedAfterItsStartGivesWhatCameBefore) {
    // The last segment announces 0xFFF0 = 65520 bytes and only two follow, so the file breaks off
    // inside it. The comment before it is complete and must survive.
    Bytes input = jpeg::concat({jpeg::soi(), jpeg::segment(jpeg::COM, "at home"), Bytes{0xFF, 0xE1, 0xFF, 0xF0, 1, 2}});
    Findings f = findingsOf(input);
    EXPECT_EQ(valuesOf(f, "comment"), std::vector<std::string>{"at home"});
    ASSERT_EQ(f.Notes.size(), 1u);
    EXPECT_NE(f.Notes[0].find("damaged"), std::string::npos);

    // These are errors and not notes: bytes of no known format are unsupported, while an empty
    // input counts as malformed.
    EXPECT_TRUE(FindingsBytes(Context::Background(), tiff::text("not an image")).error.is(ErrUnsupportedImage));
    EXPECT_TRUE(FindingsBytes(Context::Background(), Bytes{}).error.is(ErrMalformedImage));
}

TEST(Findings, HostileValuesAreBoundedAndPrintSafely) {
    // Holds an escape sequence that would colour a terminal, a bell, two bytes that are not valid
    // UTF-8, and a line break. With the padding and the last letter the value is 1020 bytes long.
    std::string hostile = "\x1b[31mred\x07 \xff\xfe bad\r\n";
    hostile += std::string(1000, 'A');
    hostile += "\xC3\xA9";  // é, cut in the middle by a naive bound
    Builder b(tiff::Order::Little);
    b.ifd({Builder::ascii(0x013B, hostile)});
    Findings f = findingsOf(jpegWithEXIF(b.tiffData()));
    std::vector<std::string> artist = valuesOf(f, "artist");
    ASSERT_EQ(artist.size(), 1u);
    // The three bytes of the ellipsis that marks the cut count towards the bound, so the text
    // itself must be cut earlier to make room for them.
    EXPECT_LE(artist[0].size(), FindingValueBytes);
    EXPECT_TRUE(artist[0].ends_with("\xE2\x80\xA6"));

    std::ostringstream text;
    cli::printFindings(text, f);
    // The cast matters where `char` is signed: the bytes of the ellipsis are 0x80 and above and
    // would otherwise compare as negative. Line feeds are allowed because the printer ends its own
    // lines with them.
    for (char c : text.str()) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    // Control and invalid bytes must appear spelled out as visible text with a backslash, not be
    // dropped, so the reader can see what the file holds.
    EXPECT_NE(text.str().find("\\x1b[31mred\\a \\xff\\xfe bad"), std::string::npos) << text.str();
    const std::string json = cli::toJSON(f);
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
}

TEST(Findings, XMPAttributesElementsAndCoordinates) {
    // Mixes the ways XMP can write a property: attributes in single and double quotes, elements
    // with text, lists, and an element that has only attributes. Named and numeric entities are in
    // it too, and most prefixes are used without a declaration.
    const std::string xmp =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description rdf:about=''\n"
        " exif:GPSLatitude='48,51.5022N' exif:GPSLongitude=\"2,17.6688W\" photoshop:City='Paris &amp; around'\n"
        " xmp:CreatorTool='Tool &#x263A;'>\n"
        "<dc:creator><rdf:Seq><rdf:li>Jane Doe</rdf:li><rdf:li>John &lt;Roe&gt;</rdf:li></rdf:Seq></dc:creator>\n"
        "<Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiEmailWork='jane@example.org'"
        " Iptc4xmpCore:CiTelWork='+33 1 23 45 67 89'/>\n"
        "<dc:subject><rdf:Bag><rdf:li>family</rdf:li><rdf:li>home</rdf:li></rdf:Bag></dc:subject>\n"
        "<xmpMM:History><rdf:Seq><rdf:li stEvt:action='created' stEvt:softwareAgent='Cam 1'/>"
        "<rdf:li stEvt:action='saved' stEvt:softwareAgent='Editor 9'/></rdf:Seq></xmpMM:History>\n"
        "<exif:GPSLatitudeRef>N</exif:GPSLatitudeRef>\n"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    // The length is given because the identifier ends with a zero byte, which belongs to it: 28
    // characters + 1 = 29. Made from the literal alone, the view would stop before that byte and
    // the segment would not carry the full identifier.
    Bytes payload = jpeg::bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
    payload.insert(payload.end(), xmp.begin(), xmp.end());
    Findings f = findingsOf(jpeg::file({jpeg::segment(jpeg::APP1, payload)}));
    std::vector<std::string> position = valuesOf(f, "gps-position");
    ASSERT_EQ(position.size(), 2u);
    // The coordinates are degrees, a comma, decimal minutes and the hemisphere letter, so
    // "48,51.5022N" is 48 + 51.5022 / 60 = 48.85837, and the W of the longitude makes it negative.
    // The separate latitude reference further down must not add a value to the pair.
    EXPECT_NEAR(std::stod(position[0]), 48 + 51.5022 / 60, 1e-7);
    EXPECT_NEAR(std::stod(position[1]), -(2 + 17.6688 / 60), 1e-7);
    EXPECT_EQ(valuesOf(f, "city"), std::vector<std::string>{"Paris & around"});
    // The numeric entity 263A comes out as one character, in its three UTF-8 bytes.
    EXPECT_EQ(valuesOf(f, "software"), std::vector<std::string>{"Tool \xE2\x98\xBA"});
    EXPECT_EQ(valuesOf(f, "creator"), (std::vector<std::string>{"Jane Doe", "John <Roe>"}));
    EXPECT_EQ(valuesOf(f, "contact-email"), std::vector<std::string>{"jane@example.org"});
    EXPECT_EQ(valuesOf(f, "contact-phone"), std::vector<std::string>{"+33 1 23 45 67 89"});
    EXPECT_EQ(valuesOf(f, "keywords"), (std::vector<std::string>{"family", "home"}));
    // The first value counts the entries of the history, and the programs named in them follow in
    // order.
    EXPECT_EQ(valuesOf(f, "editing-history"), (std::vector<std::string>{"2 steps", "Cam 1", "Editor 9"}));
    EXPECT_EQ(find(f, "city")->Container, "XMP");
}

TEST(Findings, WhichCleaningRemovesEachContainer) {
    // The bytes after the identifier say that the thumbnail is stored as RGB and is 2 by 1 pixels,
    // so 2 * 1 * 3 = 6 bytes must follow. The length is given because of the zero inside the
    // string.
    Bytes jfxx = jpeg::bytes(std::string_view("JFXX\0\x13\x02\x01", 8));
    jfxx.insert(jfxx.end(), 6, 0x80);  // 2x1 RGB pixels
    // Ends with the thumbnail's width and height, 1 and 1, so three bytes of pixel data follow.
    // With both at zero, this would be an ordinary header that holds no thumbnail.
    Bytes jfifThumb = jpeg::bytes(std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\x01\x01", 14));
    jfifThumb.insert(jfifThumb.end(), 3, 0x40);
    struct Case {
        const char* name;
        Bytes input;
        std::string_view key, container;
        RemovedBy removedBy;
    } cases[] = {
        {"JPEG comment", jpeg::file({jpeg::segment(jpeg::COM, "hello")}), "comment", "comment", RemovedBy::DefaultCleaning},
        {"JFXX thumbnail", jpeg::file({jpeg::segment(jpeg::APP0, jfxx)}), "thumbnail", "thumbnail", RemovedBy::Thorough},
        {"JFIF thumbnail", jpeg::file({jpeg::segment(jpeg::APP0, jfifThumb)}), "thumbnail", "thumbnail", RemovedBy::Thorough},
        {"picture after the end", jpeg::concat({jpeg::file({}), jpeg::file({})}), "second-image", "trailing data",
         RemovedBy::DefaultCleaning},
        {"PNG author", png::file({png::ihdr(), png::text("Author", "Jane"), png::idatGray(1, 1, 0), png::iend()}),
         "author", "text", RemovedBy::DefaultCleaning},
        {"PNG compressed comment", png::file({png::ihdr(), png::ztxt("Comment", "hi there"), png::idatGray(1, 1, 0), png::iend()}),
         "comment", "text", RemovedBy::DefaultCleaning},
        {"PNG time", png::file({png::ihdr(), png::timestamp(), png::idatGray(1, 1, 0), png::iend()}), "modified", "time",
         RemovedBy::DefaultCleaning},
        {"WebP RIFF artist", webp::file({webp::vp8lSolid(1, 1, 0xFF000000), webp::chunk("IART", webp::bytes("Jane"))}),
         "artist", "text", RemovedBy::Thorough},
        {"GIF comment", giftest::cat({giftest::header(), giftest::comment("hi"), giftest::image(), giftest::trailer}),
         "comment", "comment", RemovedBy::DefaultCleaning},
        {"GIF plain text", giftest::cat({giftest::header(), giftest::plainText("drawn"), giftest::image(), giftest::trailer}),
         "plain-text", "text", RemovedBy::Thorough},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Findings f = findingsOf(c.input);
        const Finding* item = find(f, c.key);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->Container, c.container);
        EXPECT_EQ(item->RemovedBy, c.removedBy);
        // What the finding says of cleaning holds: the cleaning it names
        // takes it out, and default cleaning keeps what it says it keeps.
        CleanOptions thorough;
        thorough.Thorough = true;
        CleanResult cleaned = Clean(Context::Background(), c.input);
        ASSERT_FALSE(cleaned.error) << cleaned.error.message();
        // Compares two truths, so it checks both directions: the item must be gone if its label
        // names default cleaning, and must still be there if it does not.
        EXPECT_EQ(find(findingsOf(cleaned.output), c.key) == nullptr, c.removedBy == RemovedBy::DefaultCleaning);
        CleanResult all = Clean(Context::Background(), c.input, thorough);
        ASSERT_FALSE(all.error) << all.error.message();
        // Thorough cleaning includes what the default does, so none of these items may outlast it.
        EXPECT_EQ(find(findingsOf(all.output), c.key), nullptr);
    }
}

// Guards against false reports. The density in the JPEG header, the GIF's loop extension and its
// graphic control are there for showing the picture and must not be listed as findings.
TEST(Findings, NothingOnFilesWithoutMetadata) {
    const Bytes inputs[] = {
        jpeg::file({jpeg::segment(jpeg::APP0, jpeg::jfifPayload())}),
        png::minimalImage(),
        webp::file({webp::vp8lSolid(2, 2, 0xFF336699)}),
        giftest::cat({giftest::header(), giftest::loop(), giftest::graphicControl(), giftest::image(), giftest::trailer}),
    };
    for (const Bytes& input : inputs) {
        Findings f = findingsOf(input);
        EXPECT_TRUE(f.Items.empty()) << f.Items.front().Key;
        EXPECT_TRUE(f.Notes.empty());
    }
}

// ---- console --------------------------------------------------------------------------

TEST(FindingsConsole, TextAndJSON) {
    testfs::TempDir dir;
    const auto path = dir / "gps.jpg";
    testfs::writeFile(path, jpegWithEXIF(gpsTIFF(tiff::Order::Big, "S", "W")));

    ConsoleOutcome text = runConsole({"quorlix", "-info", "-findings", path.string()});
    EXPECT_EQ(text.code, 0) << text.err;
    // Compares the whole output, so the order of groups, the indentation and the wording are all
    // fixed here. The position is printed a second time on one line as a plain pair, and a
    // category without items gets no heading.
    EXPECT_EQ(text.out,
              "format: jpeg\n"
              "location:\n"
              "  GPS position: \"-48.8583694\", \"-2.2936667\" [EXIF, cleaning removes]\n"
              "    lat, lon: -48.8583694, -2.2936667\n"
              "  GPS altitude: \"-35.5 m\" [EXIF, cleaning removes]\n"
              "device:\n"
              "  Camera make: \"Acme\" [EXIF, cleaning removes]\n");

    ConsoleOutcome json = runConsole({"quorlix", "-info", "-findings", "-json", path.string()});
    EXPECT_EQ(json.code, 0);
    // This too is compared as a whole: the order of the fields counts, `notes` is present even
    // when it is empty, and the numbers of the position stay strings.
    EXPECT_EQ(json.out,
              R"({"format":"jpeg","findings":[)"
              R"({"category":"location","key":"gps-position","title":"GPS position","values":["-48.8583694","-2.2936667"],"container":"EXIF","removed_by":"default"},)"
              R"({"category":"location","key":"gps-altitude","title":"GPS altitude","values":["-35.5 m"],"container":"EXIF","removed_by":"default"},)"
              R"({"category":"device","key":"make","title":"Camera make","values":["Acme"],"container":"EXIF","removed_by":"default"}],"notes":[]})"
              "\n");
}

TEST(FindingsConsole, UsageErrorsAndFailures) {
    testfs::TempDir dir;
    const auto path = dir / "plain.png";
    testfs::writeFile(path, png::minimalImage());
    // A wrong combination of flags ends with code 2 and a file that cannot be read with code 1.
    // For the missing file just the start of the message is given, because the rest would hold a
    // path.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string_view err;
    } cases[] = {
        {{"quorlix", "-findings", path.string()}, 2, "error: -findings works with -info or -check\n"},
        {{"quorlix", "-info", "-v", "-findings", path.string()}, 2, "error: -findings and -v exclude each other\n"},
        {{"quorlix", "-inplace", "-findings", path.string()}, 2, "error: -findings works with -info or -check\n"},
        {{"quorlix", "-info", "-findings", (dir / "missing.png").string()}, 1, "error: "},
    };
    for (const Case& c : cases) {
        ConsoleOutcome o = runConsole(c.args);
        EXPECT_EQ(o.code, c.code) << c.args[1];
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    }
    ConsoleOutcome clean = runConsole({"quorlix", "-info", "-findings", path.string()});
    // The output says in words that nothing was found, so an empty result cannot be taken for a
    // run that did nothing.
    EXPECT_EQ(clean.out, "format: png\nnothing found\n");
}

TEST(FindingsConsole, CheckListsTheCategoriesOnlyWhenAsked) {
    testfs::TempDir dir;
    const auto gps = dir / "gps.jpg";
    const auto plain = dir / "plain.png";
    testfs::writeFile(gps, jpegWithEXIF(gpsTIFF(tiff::Order::Little, "N", "E")));
    testfs::writeFile(plain, png::minimalImage());

    ConsoleOutcome before = runConsole({"quorlix", "-check", "-j", "1", gps.string(), plain.string()});
    // Without the flag the output of the check must show no trace of findings, so scripts that
    // read it are not disturbed.
    EXPECT_EQ(before.out.find("gives away"), std::string::npos);
    EXPECT_EQ(before.out.find("findings"), std::string::npos);

    ConsoleOutcome asked = runConsole({"quorlix", "-check", "-findings", "-j", "1", gps.string(), plain.string()});
    // The code is 1 because the check found metadata in one of the two files. Asking for findings
    // adds to the lines and does not turn this into a success.
    EXPECT_EQ(asked.code, 1);
    EXPECT_NE(asked.out.find(gps.string() + ": found: EXIF (") , std::string::npos) << asked.out;
    EXPECT_NE(asked.out.find("removable); gives away: location, device\n"), std::string::npos) << asked.out;
    // A clean file gets the phrase as well, with "nothing" in place of a list.
    EXPECT_NE(asked.out.find(plain.string() + ": clean; gives away: nothing\n"), std::string::npos) << asked.out;

    ConsoleOutcome json = runConsole({"quorlix", "-check", "-findings", "-json", "-j", "1", gps.string()});
    // Only the names of the categories are given, not the values, and the field closes its object.
    EXPECT_NE(json.out.find(R"(,"findings":["location","device"]})"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

using tiff::Builder;
using tiff::Entry;

// The GPS directory is followed whatever integer type its pointer has, as
// readers follow it (a Canon PowerShot writes SLONG); a pointer that cannot
// be an offset is not. Inspection decodes the same directory.
TEST(Findings, GPSPointerOfAnyIntegerType) {
    struct Case {
        const char* name;
        std::uint16_t type;
        bool negative = false;  // the offset's sign bit set
        bool found = true;
    };
    // Types 13, 16 and 18 are given as numbers. The last two cases must not be followed: one has a
    // negative offset, the other a type that is not an integer.
    const Case cases[] = {
        {"LONG", tiff::LONG},   {"SLONG", tiff::SLONG},   {"SHORT", tiff::SHORT}, {"SSHORT", tiff::SSHORT},
        {"IFD", 13},            {"LONG8", 16},            {"IFD8", 18},
        {"negative SLONG", tiff::SLONG, true, false},      {"RATIONAL", tiff::RATIONAL, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (tiff::Order order : {tiff::Order::Little, tiff::Order::Big}) {
            Builder b(order);
            const bool eight = c.type == 16 || c.type == 18;
            const bool two = c.type == tiff::SHORT || c.type == tiff::SSHORT;
            // A LONG8 holds 8 bytes: the entry points at them, right after IFD0.
            Entry pointer{0x8825, c.type, 1, {}, 0};
            // The entry is built with a zero field for every type and filled in later through
            // `put`, because how the offset is stored depends on the type.
            std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme"), pointer});
            // Taken before the eight bytes are appended, so it is where they start. They are
            // reserved now, ahead of the GPS directory, and filled once that directory's offset is
            // known.
            std::uint32_t value8At = b.size();
            if (eight) b.appendRaw(Bytes(8, 0));
            Entry lat{0x0002, tiff::RATIONAL, 3, b.rationals({{48, 1}, {51, 1}, {0, 1}}), std::nullopt};
            Entry lon{0x0004, tiff::RATIONAL, 3, b.rationals({{2, 1}, {17, 1}, {0, 1}}), std::nullopt};
            std::uint32_t gps = b.ifd({Builder::ascii(0x0001, "N"), lat, Builder::ascii(0x0003, "E"), lon});
            Bytes data = b.tiffData();
            // Writes over bytes already in the data, in the byte order of the case. With width 2
            // and the value 0x0102, little-endian gives 02 01 and big-endian 01 02.
            auto put = [&](std::size_t at, std::uint64_t v, int width) {
                for (int i = 0; i < width; ++i) {
                    int shift = order == tiff::Order::Little ? 8 * i : 8 * (width - 1 - i);
                    data[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
                }
            };
            // The pointer is the second entry of IFD0: past the count of 2 bytes and the first
            // entry of 12, then 8 more for its tag, type and count.
            const std::size_t field = ifd0 + 2 + 12 + 8;
            // Setting the top bit makes an SLONG negative. Its low bits still hold the right
            // offset, so a reader that merely masked the sign away would find the directory and
            // fail the test.
            const std::uint32_t value = c.negative ? 0x80000000u | gps : gps;
            if (eight) {
                put(field, value8At, 4);
                put(value8At, value, 8);
            } else {
                // The field is cleared first because a two-byte value fills only its first half,
                // in either byte order. Writing the offset as four bytes would put a big-endian
                // SHORT into the second half, where it would be read as zero.
                put(field, 0, 4);
                put(field, value, two ? 2 : 4);
            }
            Findings f = findingsOf(jpegWithEXIF(data));
            // 48 + 51 / 60 is 48.85 and 2 + 17 / 60 is 2.2833333. Both are printed with seven
            // decimals.
            const std::vector<std::string> position = {"48.8500000", "2.2833333"};
            EXPECT_EQ(valuesOf(f, "gps-position"), c.found ? position : std::vector<std::string>{});
            DetailedInfoResult info = InfoBytesDetailed(Context::Background(), jpegWithEXIF(data));
            ASSERT_FALSE(info.error);
            // The make in IFD0 is readable in each case, so the EXIF data must be there even when
            // the GPS pointer is not followed.
            ASSERT_TRUE(info.info.EXIFData);
            EXPECT_EQ(info.info.EXIFData->GPSInfo.has_value(), c.found);
        }
    }
}

// ---- maker notes ------------------------------------------------------------------------

// A directory of `entries` whose first byte stands at `at` of the offsets'
// space: values of more than 4 bytes follow it, pointed at from there.
Bytes noteDirectory(tiff::Order order, std::uint32_t at, const std::vector<Entry>& entries) {
    // The entries and the long values are collected apart and joined at the end, so the place of
    // each value is known while its entry is being written.
    Bytes out, values;
    auto put = [&](Bytes& to, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            int shift = order == tiff::Order::Little ? 8 * i : 8 * (width - 1 - i);
            to.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    put(out, entries.size(), 2);
    // Values start after the count, the entries and the four bytes of the next link. With `at` =
    // 12 and one entry that is 12 + 2 + 12 + 4 = 30.
    const std::uint32_t valuesAt = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    for (const Entry& e : entries) {
        put(out, e.tag, 2);
        put(out, e.type, 2);
        put(out, e.count, 4);
        // An explicit field wins over the data. Pointers to further directories use it, since
        // their target is not a value stored here.
        if (e.field) {
            put(out, *e.field, 4);
        } else if (e.data.size() <= 4) {
            // Short values sit in the field itself, at its start and filled up with zeros. The
            // data must already be in the directory's byte order, because it is copied as it is.
            Bytes field = e.data;
            field.resize(4, 0);
            out.insert(out.end(), field.begin(), field.end());
        } else {
            // The offset must be taken before the value is appended, while the size of `values` is
            // still where the value will start.
            put(out, valuesAt + values.size(), 4);
            values.insert(values.end(), e.data.begin(), e.data.end());
        }
    }
    // A zero link: no directory follows this one.
    put(out, 0, 4);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Goes by the view's length and not by a terminating zero, so headers with zero bytes inside come
// through whole when their length is given.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// EXIF data (little-endian) with IFD0's make and model and an Exif directory
// holding a maker note: `note` is given where the note will stand in the
// TIFF data.
Bytes exifWithMakerNote(std::string_view make, std::string_view model,
                        const std::function<Bytes(std::uint32_t)>& note) {
    Builder b(tiff::Order::Little);
    std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, make), Builder::ascii(0x0110, model), Builder::pointer(0x8769, 0)});
    // The next directory will start at the current end of the data. Its single entry takes 2 + 12
    // + 4 = 18 bytes with count and link, and its value comes right behind, so the note's position
    // is known before the note exists.
    const std::uint32_t exifAt = b.size();
    // Some notes need this position because their offsets count from the start of the TIFF data.
    // Those whose offsets count from the note itself ignore it.
    const Bytes bytes = note(exifAt + 2 + 12 + 4);
    // The note has to be longer than four bytes. A shorter one would be stored in the entry's
    // field and not at the position passed to `note`.
    b.ifd({{0x927C, tiff::UNDEFINED, static_cast<std::uint32_t>(bytes.size()), bytes, std::nullopt}});
    b.setField(ifd0, 2, exifAt);
    return b.tiffData();
}

Entry asciiEntry(std::uint16_t tag, std::string_view s) { return Builder::ascii(tag, s); }
// The builder is made only to lay out the four bytes in the wanted order, which must be the order
// of the directory the entry goes into.
Entry longEntry(std::uint16_t tag, std::uint32_t v, tiff::Order order = tiff::Order::Little) {
    return {tag, tiff::LONG, 1, Builder(order).longs({v}), std::nullopt};
}

// Serials in each maker's notes: the header that tells the maker, where
// the directory starts, what offsets count from and which entries hold
// them. Where exiftool is present, it reads the same serials from each file.
TEST(Findings, SerialsInMakerNotes) {
    using O = tiff::Order;
    constexpr O LE = O::Little, BE = O::Big;
    // Keeping the three together lets one comparison show a serial that ended up in the wrong
    // place. An empty string means that the serial must not be found.
    struct Serials {
        std::string body, internal, lens;
        bool operator==(const Serials&) const = default;
    };
    struct Case {
        const char* name;
        std::string make, model;
        std::function<Bytes(std::uint32_t)> note;
        Serials serials;
    };
    const std::vector<Case> cases = {
        {"Canon", "Canon", "Canon EOS 80D",
         [&](std::uint32_t at) {
             // This note has no header: the directory starts at its first byte, and offsets count
             // from the TIFF data, hence `at`. The body's serial is a number, padded to ten digits
             // when printed, so 123456 gives "0000123456". The next case has the same entry and
             // prints it without zeros, so the model decides.
             return noteDirectory(LE, at, {longEntry(0x000C, 123456), asciiEntry(0x0096, "HA1234567")});
         },
         {"0000123456", "HA1234567", ""}},
        {"Canon EOS-1D, without leading zeros", "Canon", "Canon EOS-1D Mark II",
         [&](std::uint32_t at) { return noteDirectory(LE, at, {longEntry(0x000C, 123456)}); }, {"123456", "", ""}},
        {"Nikon, its own TIFF header", "NIKON CORPORATION", "NIKON D850",
         [&](std::uint32_t) {
             // The header is 18 bytes long and ends with a complete TIFF header of 8. Offsets
             // count from there, so the directory stands at 8. The note is big-endian inside
             // little-endian EXIF data, so its own byte order mark has to be obeyed.
             return cat({text(std::string_view("Nikon\0\x02\x10\0\0MM\0\x2A\0\0\0\x08", 18)),
                         noteDirectory(BE, 8, {asciiEntry(0x001D, "3012345")})});
         },
         {"3012345", "", ""}},
        {"Olympus, equipment directory", "OLYMPUS IMAGING CORP.", "E-M5",
         [&](std::uint32_t) {
             // The serials are one level deeper. The first directory follows a header of 12 bytes
             // and, with one entry and no values, takes 18, so this one starts at 30 from the
             // start of the note.
             const Bytes equipment =
                 noteDirectory(LE, 12 + 18, {asciiEntry(0x0101, "BHP123456"), asciiEntry(0x0102, "4100SE0123456"),
                                             asciiEntry(0x0202, "ABB123456")});
             // The pointer has type 13 and names the same 12 + 18, so the three parts must be
             // joined in this order without a gap.
             return cat({text(std::string_view("OLYMPUS\0II\x03\0", 12)),
                         noteDirectory(LE, 12, {{0x2010, 13, 1, {}, 12 + 18}}), equipment});
         },
         {"BHP123456", "4100SE0123456", "ABB123456"}},
        {"OM System", "OM Digital Solutions", "OM-1",
         [&](std::uint32_t) {
             // Laid out as in the case before, except that the header takes 16 bytes and the
             // second directory therefore starts at 34.
             const Bytes equipment = noteDirectory(LE, 16 + 18, {asciiEntry(0x0101, "BJP654321")});
             return cat({text(std::string_view("OM SYSTEM\0\0\0II\x04\0", 16)),
                         noteDirectory(LE, 16, {{0x2010, 13, 1, {}, 16 + 18}}), equipment});
         },
         {"BJP654321", "", ""}},
        {"Panasonic", "Panasonic", "DC-G9",
         [&](std::uint32_t at) {
             // The header takes 12 bytes, yet offsets count from the start of the TIFF data, so
             // the directory is built for `at` + 12. The 16-byte value is 11 characters and five
             // zeros, and the zeros must not show up in the serial. It is an internal serial, so
             // the body's stays empty.
             return cat({text(std::string_view("Panasonic\0\0\0", 12)),
                         noteDirectory(LE, at + 12,
                                       {{0x0025, tiff::UNDEFINED, 16, text(std::string_view("WA9KA001234\0\0\0\0\0", 16)), std::nullopt},
                                        asciiEntry(0x0052, "XA0123456")})});
         },
         {"", "WA9KA001234", "XA0123456"}},
        {"Leica", "LEICA CAMERA AG", "LEICA X2",
         [&](std::uint32_t) {
             // Offsets count from the note's start, so 8 is simply the length of the header. The
             // serial is a number and is printed without padding.
             return cat({text(std::string_view("LEICA\0\x05\0", 8)), noteDirectory(LE, 8, {longEntry(0x0305, 4567890)})});
         },
         {"4567890", "", ""}},
        {"Pentax", "RICOH IMAGING COMPANY, LTD.", "PENTAX K-3 II",
         [&](std::uint32_t) {
             // Big-endian by the mark at the end of the header, with offsets that count from the
             // note. The directory follows the 10 header bytes.
             return cat({text(std::string_view("PENTAX \0MM", 10)), noteDirectory(BE, 10, {asciiEntry(0x0229, "4412345")})});
         },
         {"4412345", "", ""}},
        {"Pentax, older header", "PENTAX Corporation", "PENTAX K10D",
         [&](std::uint32_t at) {
             // The same tag holds the serial as in the case before, but here offsets count from
             // the start of the TIFF data. Mixing up the two headers would make the reader look
             // for the value in the wrong place.
             return cat({text(std::string_view("AOC\0MM", 6)), noteDirectory(BE, at + 6, {asciiEntry(0x0229, "8012345")})});
         },
         {"8012345", "", ""}},
        {"Ricoh", "RICOH IMAGING COMPANY, LTD.", "GR III",
         [&](std::uint32_t) {
             // The make is the same as in one of the cases above and the header differs, so the
             // make alone cannot decide how a note is read. The serial is text, and its leading
             // zero must stay.
             return cat({text(std::string_view("RICOH\0II", 8)), noteDirectory(LE, 8, {asciiEntry(0x0229, "0123456")})});
         },
         {"0123456", "", ""}},
        {"Sigma", "SIGMA", "SIGMA fp",
         [&](std::uint32_t at) {
             // A header of 10 bytes, with offsets that count from the start of the TIFF data.
             return cat({text(std::string_view("SIGMA\0\0\0\x01\0", 10)),
                         noteDirectory(LE, at + 10, {asciiEntry(0x0002, "93012345")})});
         },
         {"93012345", "", ""}},
        {"Sony, digit pairs stored last first", "SONY", "ILCE-9",
         [&](std::uint32_t at) {
             // The serial is stored as pairs of digits with the last pair first: 78 56 34 12 is
             // read back as 12 34 56 78. The order within a pair stays as it is.
             return cat({text(std::string_view("SONY DSC \0\0\0", 12)),
                         noteDirectory(LE, at + 12, {asciiEntry(0x2031, "78563412")})});
         },
         {"12345678", "", ""}},
        {"Fujifilm", "FUJIFILM", "X-T4",
         [&](std::uint32_t) {
             // The four bytes after the name are a little-endian offset, counted from the note's
             // start, that tells where the directory begins. They hold 12, directly after
             // themselves. The spaces inside the serial are part of it and must be kept.
             return cat({text("FUJIFILM"), Bytes{12, 0, 0, 0},
                         noteDirectory(LE, 12, {asciiEntry(0x0010, "FF02B1234567     591330313130")})});
         },
         {"", "FF02B1234567     591330313130", ""}},
        {"Samsung", "SAMSUNG", "SM-G920F",
         [&](std::uint32_t at) {
             // Readers know the note by its version entry first.
             return noteDirectory(LE, at, {{0x0001, tiff::UNDEFINED, 4, text("0100"), std::nullopt},
                                           asciiEntry(0xA002, "R58G123456"), asciiEntry(0xA005, "LS12345")});
         },
         {"R58G123456", "", "LS12345"}},
        {"an unknown maker", "Acme", "One",
         [&](std::uint32_t at) { return noteDirectory(LE, at, {asciiEntry(0x0001, "12345")}); }, {"", "", ""}},
    };
    // The comparison with the tool is an extra. The checks of the findings themselves run on each
    // machine.
    const bool exiftool = testfs::haveCommand("exiftool");
    testfs::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = jpegWithEXIF(exifWithMakerNote(c.make, c.model, c.note));
        Findings f = findingsOf(image);
        // An absent serial becomes an empty string, which is how the cases write it. More than one
        // value is a failure, since a serial read twice would otherwise go unnoticed.
        auto one = [&](std::string_view key) {
            std::vector<std::string> v = valuesOf(f, key);
            EXPECT_LE(v.size(), 1u);
            return v.empty() ? std::string() : v[0];
        };
        EXPECT_EQ((Serials{one("body-serial"), one("internal-serial"), one("lens-serial")}), c.serials);
        // The note is reported even when its maker is unknown and no serial could be read from it.
        EXPECT_EQ(valuesOf(f, "maker-notes"), std::vector<std::string>{"present"});
        for (const Finding& item : f.Items) EXPECT_EQ(item.RemovedBy, RemovedBy::DefaultCleaning) << item.Key;
        if (!exiftool) continue;
        const std::filesystem::path file = dir / "note.jpg";
        testfs::writeFile(file, image);
        // The internal serial as stored: exiftool spells some out in words.
        const std::string out = testfs::commandOutput(
            "exiftool -s3 -f -MakerNotes:SerialNumber -MakerNotes:InternalSerialNumber# -MakerNotes:LensSerialNumber "
            "-MakerNotes:InternalLensSerialNumber '" + file.string() + "' 2>/dev/null");
        std::istringstream lines(out);
        Serials tool;
        std::string internalLens;
        // The tool prints one line per requested tag in the order of the command, and a dash for a
        // missing one because of `-f`. The order of these four strings must therefore follow the
        // command line.
        for (std::string* s : {&tool.body, &tool.internal, &tool.lens, &internalLens}) {
            std::getline(lines, *s);
            if (*s == "-") s->clear();
            while (!s->empty() && s->back() == ' ') s->pop_back();
        }
        // The lens serial can come under either of two tags, so the second is used when the first
        // gave nothing.
        if (tool.lens.empty()) tool.lens = internalLens;
        EXPECT_EQ(tool.body, c.serials.body) << out;
        EXPECT_EQ(tool.internal, c.serials.internal) << out;
        EXPECT_EQ(tool.lens, c.serials.lens) << out;
    }
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

// A FLIR thermal photo's FFF data (big-endian, as cameras write it in
// JPEG) with a camera record and a GPS record, split over `chunks` APP1
// segments.
Bytes flirJPEG(double lat, double lon, char latRef, char lonRef, std::size_t chunks) {
    // Both helpers write over bytes that are already there, so the buffer must be large enough
    // beforehand. Two are needed because the file header and its index are big-endian while the
    // GPS record is little-endian.
    auto be = [](Bytes& to, std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) to[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    };
    auto le = [](Bytes& to, std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) to[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // Copies the characters without a terminating zero. The buffers start out filled with zeros,
    // so one follows each string anyway.
    auto put = [](Bytes& to, std::size_t at, std::string_view s) { std::copy(s.begin(), s.end(), to.begin() + static_cast<std::ptrdiff_t>(at)); };
    Bytes camera(0x240, 0);
    be(camera, 0, 2, 2);
    put(camera, 0xD4, "FLIR E8");
    put(camera, 0x104, "63912345");
    put(camera, 0x170, "FOL7");
    put(camera, 0x1A0, "T198765");
    Bytes gps(0x48, 0);
    le(gps, 0, 1, 4);
    gps[0x08] = static_cast<std::uint8_t>(latRef);
    gps[0x0A] = static_cast<std::uint8_t>(lonRef);
    // Copying the bytes of the double into an integer gives its bit pattern without breaking the
    // aliasing rules. The helper then writes that pattern in the record's order, whatever the
    // machine's own order is.
    std::uint64_t bits;
    std::memcpy(&bits, &lat, 8);
    le(gps, 0x10, bits, 8);
    std::memcpy(&bits, &lon, 8);
    le(gps, 0x18, bits, 8);
    // 120.5 can be held exactly in a float, so the altitude prints as "120.5 m" without any
    // rounding.
    const float alt = 120.5f;
    std::uint32_t altBits;
    std::memcpy(&altBits, &alt, 4);
    le(gps, 0x20, altBits, 4);

    // Room for the header of 64 bytes and two index entries of 32, together 128. The records are
    // appended behind it.
    Bytes fff(0x40 + 2 * 32, 0);
    put(fff, 0, std::string_view("FFF\0", 4));
    be(fff, 0x14, 100, 4);
    // The index starts at 0x40, directly after the header, and the next field gives its number of
    // entries. Both must agree with the size of the buffer and with the loop below.
    be(fff, 0x18, 0x40, 4);
    be(fff, 0x1C, 2, 4);
    // The records start at 128 and at 128 + 576 = 704. These places count from the start of the
    // FFF data, not from a segment, so they are only right again once the chunks have been joined.
    const std::size_t cameraAt = fff.size(), gpsAt = cameraAt + camera.size();
    // Each tuple gives the entry's index, the record's type, and its place and size.
    for (auto [i, type, at, size] : {std::tuple{0, 0x20, cameraAt, camera.size()}, std::tuple{1, 0x2B, gpsAt, gps.size()}}) {
        const std::size_t entry = 0x40 + 32 * static_cast<std::size_t>(i);
        be(fff, entry, static_cast<std::uint64_t>(type), 2);
        be(fff, entry + 2, 1, 2);
        be(fff, entry + 4, 0x64, 4);
        be(fff, entry + 8, 1, 4);
        be(fff, entry + 0x0C, at, 4);
        be(fff, entry + 0x10, size, 4);
    }
    // The order must be that of the places computed above: camera first, then GPS.
    fff.insert(fff.end(), camera.begin(), camera.end());
    fff.insert(fff.end(), gps.begin(), gps.end());

    std::vector<Bytes> segments{jpeg::segment(jpeg::APP0, jpeg::jfifPayload())};
    // Rounds up, so that the last chunk is never longer than the others: 776 bytes over three
    // chunks give pieces of 259, 259 and 258. `chunks` must be at least 1.
    const std::size_t piece = (fff.size() + chunks - 1) / chunks;
    for (std::size_t c = 0; c < chunks; ++c) {
        // The last two bytes are the chunk's number, counted from zero, and the number of the last
        // chunk. A single chunk therefore carries 0 and 0. Each takes one byte, so 256 chunks are
        // the limit.
        Bytes payload = {'F', 'L', 'I', 'R', 0, 1, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(chunks - 1)};
        const std::size_t from = c * piece, to = std::min(fff.size(), from + piece);
        payload.insert(payload.end(), fff.begin() + static_cast<std::ptrdiff_t>(from), fff.begin() + static_cast<std::ptrdiff_t>(to));
        segments.push_back(jpeg::segment(jpeg::APP1, payload));
    }
    return jpeg::file(segments);
}

// FLIR's own GPS and camera records are found, as only thorough cleaning
// removes them: the default keeps FLIR segments whole, for the thermal
// data users of such photos need. Where exiftool is present, it reads the
// same position and serials.
TEST(Findings, FLIRPositionAndSerials) {
    // A position can carry its hemisphere in the sign, in the letter, or in both. With both,
    // -33.8675 and S must stay -33.8675 and not be turned back to north. With the letter alone,
    // 33.8675 and S must become -33.8675.
    struct Case {
        const char* name;
        double lat, lon;
        char latRef, lonRef;
        std::size_t chunks;
        std::vector<std::string> position;
    };
    const Case cases[] = {
        {"north-east in one segment", 48.85, 2.2833333, 'N', 'E', 1, {"48.8500000", "2.2833333"}},
        {"south-west over three segments, signed", -33.8675, -151.2070, 'S', 'W', 3, {"-33.8675000", "-151.2070000"}},
        {"hemisphere from the letters", 33.8675, 151.2070, 'S', 'W', 2, {"-33.8675000", "-151.2070000"}},
    };
    const bool exiftool = testfs::haveCommand("exiftool");
    testfs::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = flirJPEG(c.lat, c.lon, c.latRef, c.lonRef, c.chunks);
        Findings f = findingsOf(image);
        EXPECT_EQ(valuesOf(f, "gps-position"), c.position);
        EXPECT_EQ(valuesOf(f, "gps-altitude"), std::vector<std::string>{"120.5 m"});
        EXPECT_EQ(valuesOf(f, "body-serial"), std::vector<std::string>{"63912345"});
        EXPECT_EQ(valuesOf(f, "lens-serial"), std::vector<std::string>{"T198765"});
        EXPECT_EQ(valuesOf(f, "model"), std::vector<std::string>{"FLIR E8"});
        for (const Finding& item : f.Items) {
            // Checked for each item, so no value from these segments may claim that default
            // cleaning takes it out.
            EXPECT_EQ(item.RemovedBy, RemovedBy::Thorough) << item.Key;
            EXPECT_EQ(item.Container, "vendor") << item.Key;
        }
        // What findings say agrees with cleaning.
        CleanResult kept = Clean(Context::Background(), image);
        ASSERT_FALSE(kept.error);
        // Default cleaning must return the file byte for byte, which is stricter than checking
        // that the findings are still there.
        EXPECT_EQ(kept.output, image);
        CleanResult gone = Clean(Context::Background(), image, {.Thorough = true});
        ASSERT_FALSE(gone.error);
        EXPECT_TRUE(findingsOf(gone.output).Items.empty());
        // The rest of the loop compares with the tool and is skipped without it. The checks after
        // the loop still run.
        if (!exiftool) continue;
        const std::filesystem::path file = dir / "flir.jpg";
        testfs::writeFile(file, image);
        std::istringstream lines(testfs::commandOutput("exiftool -n -s3 -f -FLIR:GPSLatitude -FLIR:GPSLongitude "
                                                       "-FLIR:CameraSerialNumber -FLIR:LensSerialNumber '" +
                                                       file.string() + "' 2>/dev/null"));
        std::string lat, lon, body, lens;
        // The lines come in the order of the tags on the command line, so the four reads must keep
        // that order.
        std::getline(lines, lat), std::getline(lines, lon), std::getline(lines, body), std::getline(lines, lens);
        EXPECT_EQ(body, "63912345");
        EXPECT_EQ(lens, "T198765");
        // A dash stands for a missing value and cannot be converted to a number, so the test ends
        // here instead of throwing.
        ASSERT_NE(lat, "-");
        // exiftool gives the numbers as stored, the hemisphere letters apart.
        EXPECT_NEAR(std::fabs(std::stod(lat)), std::fabs(std::stod(c.position[0])), 1e-6) << lat;
        EXPECT_NEAR(std::fabs(std::stod(lon)), std::fabs(std::stod(c.position[1])), 1e-6) << lon;
    }
    // Missing chunks are not joined.
    Findings f = findingsOf(jpeg::file({jpeg::segment(jpeg::APP1, Bytes{'F', 'L', 'I', 'R', 0, 1, 0, 1, 'F', 'F', 'F', 0})}));
    // The segment says that it is chunk 0 and that chunk 1 is the last, but no second one comes.
    // Nothing may be read from the half that is there, and one note must tell of it.
    EXPECT_TRUE(f.Items.empty());
    EXPECT_EQ(f.Notes.size(), 1u);
}

}  // namespace
}  // namespace quorlix
