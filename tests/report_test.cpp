// The inspection reports of one rich JPEG, end to end through the console
// program: every decoder and both printers, to the byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"

namespace quorlix::cli {
namespace {

// The sample carries EXIF with Exif and GPS directories, XMP, IPTC in a
// Photoshop resource block, and a comment.
constexpr std::string_view verboseText =
    "format: jpeg\n"
    "input bytes: 1032\n"
    "has EXIF: true\n"
    "has XMP: true\n"
    "has IPTC: true\n"
    "has comments: true\n"
    "has C2PA: false\n"
    "has ICCP: false\n"
    "PNG metadata chunks: 0\n"
    "WebP metadata chunks: 0\n"
    "\n"
    "=== EXIF Data ===\n"
    "  Make: \"Quorlix Sample Camera\"\n"
    "  Model: \"QS-1\"\n"
    "  DateTime: \"2026:12:16 09:30:00\"\n"
    "  Artist: \"Sample Author\"\n"
    "  ExifOffset: 147\n"
    "  GPSInfo: 230\n"
    "  --- Exif IFD ---\n"
    "  DateTimeOriginal: \"2026:12:16 09:30:00\"\n"
    "  BodySerialNumber: \"SN-0042-7731\"\n"
    "  ExposureTime: 0.0040\n"
    "  --- GPS Info ---\n"
    "  GPSLatitudeRef: \"N\"\n"
    "  GPSLatitude: 48.0000, 51.0000, 29.0400\n"
    "  GPSLongitudeRef: \"E\"\n"
    "  GPSLongitude: 2.0000, 17.0000, 40.1200\n"
    "\n"
    "=== XMP Data ===\n"
    "<?xpacket begin=\"\xEF\xBB\xBF""\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:me"
    "ta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description xmlns:dc=\""
    "http://purl.org/dc/elements/1.1/\"><dc:creator><rdf:Seq><rdf:li>Sample Author</rdf:li></rdf:Seq></dc"
    ":creator></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>\n"
    "\n"
    "=== IPTC Data ===\n"
    "  Record 592:\n"
    "  Sample Author\n"
    "  Record 602:\n"
    "  Sampleton\n"
    "  Record 632:\n"
    "  A sample picture with a location in it\n";

constexpr std::string_view verboseJSON =
    "{\"format\":\"jpeg\",\"input_bytes\":1032,\"has_exif\":true,\"has_xmp\":true,\"has_iptc\":true,\"has"
    "_comments\":true,\"has_c2pa\":false,\"has_iccp\":false,\"png_chunks\":0,\"webp_chunks\":0,\"exif_dat"
    "a\":{\"ByteOrder\":{},\"IFDs\":[{\"Entries\":[{\"TagID\":271,\"Type\":2,\"Count\":22,\"Offset\":86,\""
    "Value\":\"\\\"Quorlix Sample Camera\\\"\",\"RawData\":\"AQ8AAgAAABYAAABW\"},{\"TagID\":272,\"Type\":"
    "2,\"Count\":5,\"Offset\":108,\"Value\":\"\\\"QS-1\\\"\",\"RawData\":\"ARAAAgAAAAUAAABs\"},{\"TagID\""
    ":306,\"Type\":2,\"Count\":20,\"Offset\":113,\"Value\":\"\\\"2026:12:16 09:30:00\\\"\",\"RawData\":\""
    "ATIAAgAAABQAAABx\"},{\"TagID\":315,\"Type\":2,\"Count\":14,\"Offset\":133,\"Value\":\"\\\"Sample Aut"
    "hor\\\"\",\"RawData\":\"ATsAAgAAAA4AAACF\"},{\"TagID\":34665,\"Type\":4,\"Count\":1,\"Offset\":147,\""
    "Value\":\"147\",\"RawData\":\"h2kABAAAAAEAAACT\"},{\"TagID\":34853,\"Type\":4,\"Count\":1,\"Offset\""
    ":230,\"Value\":\"230\",\"RawData\":\"iCUABAAAAAEAAADm\"}]}],\"GPSInfo\":{\"Entries\":[{\"TagID\":1,\""
    "Type\":2,\"Count\":2,\"Offset\":1308622848,\"Value\":\"\\\"N\\\"\",\"RawData\":\"AAEAAgAAAAJOAAAA\"}"
    ",{\"TagID\":2,\"Type\":5,\"Count\":3,\"Offset\":284,\"Value\":\"48.0000, 51.0000, 29.0400\",\"RawDat"
    "a\":\"AAIABQAAAAMAAAEc\"},{\"TagID\":3,\"Type\":2,\"Count\":2,\"Offset\":1157627904,\"Value\":\"\\\""
    "E\\\"\",\"RawData\":\"AAMAAgAAAAJFAAAA\"},{\"TagID\":4,\"Type\":5,\"Count\":3,\"Offset\":308,\"Value"
    "\":\"2.0000, 17.0000, 40.1200\",\"RawData\":\"AAQABQAAAAMAAAE0\"}]},\"ExifIFD\":{\"Entries\":[{\"Tag"
    "ID\":36867,\"Type\":2,\"Count\":20,\"Offset\":189,\"Value\":\"\\\"2026:12:16 09:30:00\\\"\",\"RawDat"
    "a\":\"kAMAAgAAABQAAAC9\"},{\"TagID\":42033,\"Type\":2,\"Count\":13,\"Offset\":209,\"Value\":\"\\\"SN"
    "-0042-7731\\\"\",\"RawData\":\"pDEAAgAAAA0AAADR\"},{\"TagID\":33434,\"Type\":5,\"Count\":1,\"Offset\""
    ":222,\"Value\":\"0.0040\",\"RawData\":\"gpoABQAAAAEAAADe\"}]},\"InteropIFD\":null},\"xmp_data\":{\"R"
    "awXML\":\"\\u003c?xpacket begin=\\\"\xEF\xBB\xBF""\\\" id=\\\"W5M0MpCehiHzreSzNTczkc9d\\\"?\\u003e\\"
    "u003cx:xmpmeta xmlns:x=\\\"adobe:ns:meta/\\\"\\u003e\\u003crdf:RDF xmlns:rdf=\\\"http://www.w3.org/1"
    "999/02/22-rdf-syntax-ns#\\\"\\u003e\\u003crdf:Description xmlns:dc=\\\"http://purl.org/dc/elements/1"
    ".1/\\\"\\u003e\\u003cdc:creator\\u003e\\u003crdf:Seq\\u003e\\u003crdf:li\\u003eSample Author\\u003c/"
    "rdf:li\\u003e\\u003c/rdf:Seq\\u003e\\u003c/dc:creator\\u003e\\u003c/rdf:Description\\u003e\\u003c/rd"
    "f:RDF\\u003e\\u003c/x:xmpmeta\\u003e\\u003c?xpacket end=\\\"w\\\"?\\u003e\"},\"iptc_data\":{\"Record"
    "s\":{\"592\":[{\"Tag\":80,\"Data\":\"U2FtcGxlIEF1dGhvcg==\",\"Value\":\"Sample Author\"}],\"602\":[{"
    "\"Tag\":90,\"Data\":\"U2FtcGxldG9u\",\"Value\":\"Sampleton\"}],\"632\":[{\"Tag\":120,\"Data\":\"QSBz"
    "YW1wbGUgcGljdHVyZSB3aXRoIGEgbG9jYXRpb24gaW4gaXQ=\",\"Value\":\"A sample picture with a location in i"
    "t\"}]}}}"
    "\n";

// Both streams are kept apart, so a test can require that nothing went to the error stream.
struct Outcome {
    int code;
    std::string out, err;
};

// The arguments begin with the program name, as in main(). The program runs inside the test
// process and its exit code comes back as a return value; the text is taken from the streams only
// after it has returned.
Outcome runCLI(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = run(args, out, err);
    return {code, out.str(), err.str()};
}

// Two runs over one file, one for each printer. Any change to the sample's bytes or to the wording
// of a report has to be carried into both constants above.
TEST(Reports, VerboseInspectionOfARichJPEG) {
    testfs::TempDir dir;
    const std::string path = (dir.path() / "sample.jpg").string();
    testfs::writeFile(path, samples::sampleJPEG());

    // The short -v is used here and the long -verbose below, so both spellings of the flag are
    // covered.
    Outcome text = runCLI({"quorlix", "-info", "-v", path});
    EXPECT_EQ(text.code, ExitOK);
    EXPECT_EQ(text.out, verboseText);
    EXPECT_EQ(text.err, "");

    Outcome json = runCLI({"quorlix", "-info", "-verbose", "-json", path});
    EXPECT_EQ(json.code, ExitOK);
    EXPECT_EQ(json.out, verboseJSON);
    EXPECT_EQ(json.err, "");
}

// After cleaning, the same verbose inspection shows the summary alone.
TEST(Reports, CleanedSampleHasNothingLeftToShow) {
    // Input and output are separate files, and the inspection further down reads only the output.
    testfs::TempDir dir;
    const std::string input = (dir.path() / "sample.jpg").string();
    const std::string output = (dir.path() / "clean.jpg").string();
    testfs::writeFile(input, samples::sampleJPEG());

    // Without -info the program cleans the first path into the second. The check on the exit code
    // is an ASSERT because the rest of the test reads the output file, which means nothing if
    // cleaning failed.
    Outcome cleaned = runCLI({"quorlix", "-json", input, output});
    ASSERT_EQ(cleaned.code, ExitOK) << cleaned.out << cleaned.err;
    // Only this fragment of the JSON is pinned, but within it the four flags must stand next to
    // each other in this order.
    EXPECT_NE(cleaned.out.find("\"removed\":{\"exif\":true,\"xmp\":true,\"iptc\":true,\"comments\":true"),
              std::string::npos)
        << cleaned.out;

    Outcome text = runCLI({"quorlix", "-info", "-v", output});
    EXPECT_EQ(text.code, ExitOK);
    // The match starts at the line feed that ends the last summary line. Adding one keeps that
    // line feed and drops the blank line and all the sections after it.
    const std::size_t summaryEnd = verboseText.find("\n\n=== EXIF");
    std::string expected(verboseText.substr(0, summaryEnd + 1));
    // These are the four flags that are true in verboseText; those for C2PA and ICCP are false
    // already and stay as they are.
    for (const char* flag : {"EXIF", "XMP", "IPTC", "comments"}) {
        const std::string line = std::string("has ") + flag + ": ";
        // The four extra characters are the word "true": for XMP, 9 + 4 = 13 characters give way
        // to the 14 of "has XMP: false". Each pass searches afresh, since the replacement before
        // it has shifted the text. Should the summary lose such a line, find gives npos and
        // replace throws.
        expected.replace(expected.find(line + "true"), line.size() + 4, line + "false");
    }
    // The size is read from the cleaned file, so the test does not depend on how many bytes
    // cleaning leaves.
    const std::string size = std::to_string(testfs::readFile(output).size());
    // The first "1032" is the one in the input bytes line, as only the format line comes before
    // it. The new number may have fewer digits than the four it replaces.
    expected.replace(expected.find("1032"), 4, size);
    // Equality of the whole output also shows that no metadata section follows the summary.
    EXPECT_EQ(text.out, expected);
}

}  // namespace
}  // namespace quorlix::cli
