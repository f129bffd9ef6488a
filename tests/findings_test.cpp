// Findings over built files: the values read from each kind of container,
// the hemisphere of GPS positions, hostile and damaged metadata, which
// cleaning removes what, and the console and JSON forms.
#include <gtest/gtest.h>

#include <cmath>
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

Findings findingsOf(const Bytes& input) {
    FindingsResult r = FindingsBytes(Context::Background(), input);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.findings;
}

const Finding* find(const Findings& f, std::string_view key) {
    for (const Finding& item : f.Items)
        if (item.Key == key) return &item;
    return nullptr;
}

std::vector<std::string> valuesOf(const Findings& f, std::string_view key) {
    const Finding* item = find(f, key);
    return item ? item->Values : std::vector<std::string>{};
}

Bytes jpegWithEXIF(const Bytes& tiffData) {
    Bytes payload{'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiffData.begin(), tiffData.end());
    return jpeg::file({jpeg::segment(jpeg::APP1, payload)});
}

// IFD0 with a make and a pointer to a GPS directory holding a position.
Bytes gpsTIFF(tiff::Order order, std::string_view latRef, std::string_view lonRef) {
    Builder b(order);
    std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme"), Builder::pointer(0x8825, 0)});
    Entry lat{0x0002, tiff::RATIONAL, 3, b.rationals({{48, 1}, {51, 1}, {3013, 100}}), std::nullopt};
    Entry lon{0x0004, tiff::RATIONAL, 3, b.rationals({{2, 1}, {1762, 100}, {0, 1}}), std::nullopt};
    std::uint32_t gps = b.ifd({Builder::ascii(0x0001, latRef), lat, Builder::ascii(0x0003, lonRef), lon,
                               b.rational(0x0006, 355, 10), {0x0005, tiff::BYTE, 1, {1}, std::nullopt}});
    b.setField(ifd0, 1, gps);
    return b.tiffData();
}

TEST(Findings, GPSPositionInDecimalDegreesWithTheHemisphere) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.latRef) + std::string(c.lonRef));
        Findings f = findingsOf(jpegWithEXIF(gpsTIFF(c.order, c.latRef, c.lonRef)));
        std::vector<std::string> position = valuesOf(f, "gps-position");
        ASSERT_EQ(position.size(), 2u);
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
    b.setField(ifd0, 5, exif);
    Findings f = findingsOf(jpegWithEXIF(b.tiffData()));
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
    for (std::size_t i = 1; i < f.Items.size(); ++i) EXPECT_LE(f.Items[i - 1].Category, f.Items[i].Category);
}

TEST(Findings, DamagedDirectoriesGiveWhatCouldBeReadAndANote) {
    struct Case {
        const char* name;
        Bytes tiffData;
        std::string_view expectedKey;  // still found; empty for none
        std::string_view note;         // part of the note
    };
    std::vector<Case> cases;
    {
        Builder b(tiff::Order::Little);
        b.ifd({Builder::ascii(0x010F, "Acme"), Builder::pointer(0x8825, 0xFFFFFF00)});
        cases.push_back({"GPS pointer outside the data", b.tiffData(), "make", "GPS directory is damaged"});
    }
    {
        Builder b(tiff::Order::Big);
        std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme"), Builder::pointer(0x8769, 0)});
        // The Exif pointer lands on an entry count far beyond the data.
        b.setField(ifd0, 1, b.size());
        b.appendRaw({0xFF, 0xFF});
        Bytes data = b.tiffData();
        cases.push_back({"Exif directory cut short", data, "make", "Exif directory is damaged"});
    }
    {
        Builder b(tiff::Order::Little);
        std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Acme")});
        Bytes data = b.tiffData();
        data[ifd0 + 2 + 12 + 3] = 0x7F;  // the link to IFD1, far outside
        cases.push_back({"thumbnail directory outside the data", data, "make", "thumbnail directory"});
    }
    cases.push_back({"no TIFF header", tiff::text("nonsense bytes"), "", "EXIF could not be read"});
    {
        Builder b(tiff::Order::Big);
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
        ASSERT_EQ(f.Notes.size(), 1u);
        EXPECT_NE(f.Notes[0].find(c.note), std::string::npos) << f.Notes[0];
    }
}

TEST(Findings, AFileDamagedAfterItsStartGivesWhatCameBefore) {
    Bytes input = jpeg::concat({jpeg::soi(), jpeg::segment(jpeg::COM, "at home"), Bytes{0xFF, 0xE1, 0xFF, 0xF0, 1, 2}});
    Findings f = findingsOf(input);
    EXPECT_EQ(valuesOf(f, "comment"), std::vector<std::string>{"at home"});
    ASSERT_EQ(f.Notes.size(), 1u);
    EXPECT_NE(f.Notes[0].find("damaged"), std::string::npos);

    EXPECT_TRUE(FindingsBytes(Context::Background(), tiff::text("not an image")).error.is(ErrUnsupportedImage));
    EXPECT_TRUE(FindingsBytes(Context::Background(), Bytes{}).error.is(ErrMalformedImage));
}

TEST(Findings, HostileValuesAreBoundedAndPrintSafely) {
    std::string hostile = "\x1b[31mred\x07 \xff\xfe bad\r\n";
    hostile += std::string(1000, 'A');
    hostile += "\xC3\xA9";  // é, cut in the middle by a naive bound
    Builder b(tiff::Order::Little);
    b.ifd({Builder::ascii(0x013B, hostile)});
    Findings f = findingsOf(jpegWithEXIF(b.tiffData()));
    std::vector<std::string> artist = valuesOf(f, "artist");
    ASSERT_EQ(artist.size(), 1u);
    EXPECT_LE(artist[0].size(), FindingValueBytes);
    EXPECT_TRUE(artist[0].ends_with("\xE2\x80\xA6"));

    std::ostringstream text;
    cli::printFindings(text, f);
    for (char c : text.str()) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    EXPECT_NE(text.str().find("\\x1b[31mred\\a \\xff\\xfe bad"), std::string::npos) << text.str();
    const std::string json = cli::toJSON(f);
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
}

TEST(Findings, XMPAttributesElementsAndCoordinates) {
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
    Bytes payload = jpeg::bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
    payload.insert(payload.end(), xmp.begin(), xmp.end());
    Findings f = findingsOf(jpeg::file({jpeg::segment(jpeg::APP1, payload)}));
    std::vector<std::string> position = valuesOf(f, "gps-position");
    ASSERT_EQ(position.size(), 2u);
    EXPECT_NEAR(std::stod(position[0]), 48 + 51.5022 / 60, 1e-7);
    EXPECT_NEAR(std::stod(position[1]), -(2 + 17.6688 / 60), 1e-7);
    EXPECT_EQ(valuesOf(f, "city"), std::vector<std::string>{"Paris & around"});
    EXPECT_EQ(valuesOf(f, "software"), std::vector<std::string>{"Tool \xE2\x98\xBA"});
    EXPECT_EQ(valuesOf(f, "creator"), (std::vector<std::string>{"Jane Doe", "John <Roe>"}));
    EXPECT_EQ(valuesOf(f, "contact-email"), std::vector<std::string>{"jane@example.org"});
    EXPECT_EQ(valuesOf(f, "contact-phone"), std::vector<std::string>{"+33 1 23 45 67 89"});
    EXPECT_EQ(valuesOf(f, "keywords"), (std::vector<std::string>{"family", "home"}));
    EXPECT_EQ(valuesOf(f, "editing-history"), (std::vector<std::string>{"2 steps", "Cam 1", "Editor 9"}));
    EXPECT_EQ(find(f, "city")->Container, "XMP");
}

TEST(Findings, WhichCleaningRemovesEachContainer) {
    Bytes jfxx = jpeg::bytes(std::string_view("JFXX\0\x13\x02\x01", 8));
    jfxx.insert(jfxx.end(), 6, 0x80);  // 2x1 RGB pixels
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
        EXPECT_EQ(find(findingsOf(cleaned.output), c.key) == nullptr, c.removedBy == RemovedBy::DefaultCleaning);
        CleanResult all = Clean(Context::Background(), c.input, thorough);
        ASSERT_FALSE(all.error) << all.error.message();
        EXPECT_EQ(find(findingsOf(all.output), c.key), nullptr);
    }
}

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
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    }
    ConsoleOutcome clean = runConsole({"quorlix", "-info", "-findings", path.string()});
    EXPECT_EQ(clean.out, "format: png\nnothing found\n");
}

TEST(FindingsConsole, CheckListsTheCategoriesOnlyWhenAsked) {
    testfs::TempDir dir;
    const auto gps = dir / "gps.jpg";
    const auto plain = dir / "plain.png";
    testfs::writeFile(gps, jpegWithEXIF(gpsTIFF(tiff::Order::Little, "N", "E")));
    testfs::writeFile(plain, png::minimalImage());

    ConsoleOutcome before = runConsole({"quorlix", "-check", "-j", "1", gps.string(), plain.string()});
    EXPECT_EQ(before.out.find("gives away"), std::string::npos);
    EXPECT_EQ(before.out.find("findings"), std::string::npos);

    ConsoleOutcome asked = runConsole({"quorlix", "-check", "-findings", "-j", "1", gps.string(), plain.string()});
    EXPECT_EQ(asked.code, 1);
    EXPECT_NE(asked.out.find(gps.string() + ": found: EXIF (") , std::string::npos) << asked.out;
    EXPECT_NE(asked.out.find("removable); gives away: location, device\n"), std::string::npos) << asked.out;
    EXPECT_NE(asked.out.find(plain.string() + ": clean; gives away: nothing\n"), std::string::npos) << asked.out;

    ConsoleOutcome json = runConsole({"quorlix", "-check", "-findings", "-json", "-j", "1", gps.string()});
    EXPECT_NE(json.out.find(R"(,"findings":["location","device"]})"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace quorlix
