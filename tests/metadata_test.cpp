/*
 * Checks how EXIF, XMP and IPTC payloads are decoded, using hand-built bytes and, where available,
 * real JPEG files compared with exiftool. Payloads come from byte literals or a TIFF builder, go
 * through the parse functions, and are mostly compared as the text each value is formatted into.
 * Directories that point to one another are built in two steps: the pointer field is written as 0,
 * the target is appended, and setField then stores its offset. Damage to the header or IFD0 must
 * give a fixed error text and empty data, while an unreadable value only turns into a size
 * placeholder. The tests share constants and helpers but no changing state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/images/jpeg.hpp"
#include "metadata/metadata.hpp"
#include "report/quote.hpp"
#include "test_files.hpp"
#include "tiff_builder.hpp"

namespace quorlix {
namespace {

using tiff::Builder;
using tiff::Entry;

constexpr ByteOrder Little = ByteOrder::LittleEndian;
constexpr ByteOrder Big = ByteOrder::BigEndian;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The builder and the library each have their own byte order type; this maps one to the other so
// that a loop over builder orders can check the decoded field.
ByteOrder libOrder(tiff::Order order) { return order == tiff::Order::Little ? Little : Big; }

const char* orderName(tiff::Order order) { return order == tiff::Order::Little ? "II" : "MM"; }

// Splits "a, b, c" into its parts.
std::vector<std::string> splitValues(const std::string& s) {
    // The result has at least one part: an empty string gives one empty part, and "1, 2" gives "1"
    // and "2". The text after the last separator is added once the loop ends.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(", ", start)) != std::string::npos; start = at + 2)
        parts.push_back(s.substr(start, at - start));
    parts.push_back(s.substr(start));
    return parts;
}

// ---- formatValue ----------------------------------------------------------------

struct FormatCase {
    // The count is given apart from the bytes, so a row can make the two disagree, as damaged
    // files do.
    const char* name;
    Bytes bytes;
    std::uint16_t type;
    std::uint32_t count;
    ByteOrder order;
    std::string expected;
};

TEST(FormatValue, Table) {
    // Ties round to even: 1/32 = 0.03125 gives 0.0312 and 3/32 = 0.09375 gives 0.0938. The
    // smallest SLONG over -1 gives 2147483648, which does not fit a signed 32-bit result, so the
    // division has to be done in a wider type. A zero denominator is shown as a fraction instead
    // of being divided. ASCII uses all the bytes passed in whatever the count says, while the
    // integer types stop at the count or at the last whole value, whichever comes first.
    const FormatCase cases[] = {
        // Count 0 is empty for every type.
        {"BYTE count 0", {1, 2, 3, 4}, tiff::BYTE, 0, Little, ""},
        {"ASCII count 0", text("abc"), tiff::ASCII, 0, Little, ""},
        {"RATIONAL count 0", {1, 0, 0, 0, 1, 0, 0, 0}, tiff::RATIONAL, 0, Little, ""},
        {"FLOAT count 0", {1, 2, 3, 4}, tiff::FLOAT, 0, Little, ""},
        {"unknown type count 0", {1, 2, 3, 4}, 13, 0, Little, ""},

        // Integers, in both byte orders.
        {"SHORT 00 01 big-endian", {0, 1, 0, 0}, tiff::SHORT, 1, Big, "1"},
        {"SHORT 00 01 little-endian", {0, 1, 0, 0}, tiff::SHORT, 1, Little, "256"},
        {"SHORT 01 00 big-endian", {1, 0, 0, 0}, tiff::SHORT, 1, Big, "256"},
        {"SHORT 01 00 little-endian", {1, 0, 0, 0}, tiff::SHORT, 1, Little, "1"},
        {"two SHORTs in one field", {1, 0, 2, 0}, tiff::SHORT, 2, Little, "1, 2"},
        {"SHORT maximum", {0xFF, 0xFF, 0, 0}, tiff::SHORT, 1, Big, "65535"},
        {"BYTE values", {2, 2, 0, 0}, tiff::BYTE, 4, Little, "2, 2, 0, 0"},
        {"BYTE shows only the count", {7, 8, 9, 10}, tiff::BYTE, 1, Little, "7"},
        {"BYTE 255", {255, 0, 0, 0}, tiff::BYTE, 1, Little, "255"},
        {"UNDEFINED version digits", text("0230"), tiff::UNDEFINED, 4, Big, "48, 50, 51, 48"},
        {"LONG big-endian", {0x01, 0x02, 0x03, 0x04}, tiff::LONG, 1, Big, "16909060"},
        {"LONG little-endian", {0x01, 0x02, 0x03, 0x04}, tiff::LONG, 1, Little, "67305985"},
        {"LONG maximum", {0xFF, 0xFF, 0xFF, 0xFF}, tiff::LONG, 1, Little, "4294967295"},
        {"SLONG minus one", {0xFF, 0xFF, 0xFF, 0xFF}, tiff::SLONG, 1, Little, "-1"},
        {"SLONG minimum", {0x80, 0, 0, 0}, tiff::SLONG, 1, Big, "-2147483648"},
        {"two SLONGs", {0xFE, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}, tiff::SLONG, 2, Little, "-2, 5"},
        {"count beyond the bytes shows what the bytes hold", {1, 0, 2, 0}, tiff::SHORT, 3, Little, "1, 2"},
        {"LONG count 1 with too few bytes", {1, 2}, tiff::LONG, 1, Little, ""},

        // ASCII: all bytes, trailing zeros removed, quoted.
        {"ASCII with its zero", text(std::string_view("Canon\0", 6)), tiff::ASCII, 6, Little, R"("Canon")"},
        {"ASCII inner zero stays", text(std::string_view("A\0B\0", 4)), tiff::ASCII, 2, Little, R"("A\x00B")"},
        {"ASCII only zeros", {0, 0, 0, 0}, tiff::ASCII, 4, Little, R"("")"},
        {"ASCII trailing zero run", text(std::string_view("ab\0\0\0\0\0", 7)), tiff::ASCII, 7, Little, R"("ab")"},
        {"ASCII uses every byte whatever the count", text("abcd"), tiff::ASCII, 1, Little, R"("abcd")"},
        {"ASCII trailing spaces stay", text(std::string_view("ab  \0", 5)), tiff::ASCII, 5, Little, R"("ab  ")"},
        {"ASCII escapes", text("a\"b\\\n"), tiff::ASCII, 5, Little, R"("a\"b\\\n")"},
        {"ASCII invalid UTF-8", {'x', 0xFF, 0xC3, 0}, tiff::ASCII, 4, Little, R"("x\xff\xc3")"},
        {"ASCII valid UTF-8", {0xC3, 0xA9, 0, 0}, tiff::ASCII, 4, Little, "\"\xc3\xa9\""},

        // Rationals.
        {"RATIONAL 72/1", {0, 0, 0, 72, 0, 0, 0, 1}, tiff::RATIONAL, 1, Big, "72.0000"},
        {"RATIONAL 72/1 little-endian", {72, 0, 0, 0, 1, 0, 0, 0}, tiff::RATIONAL, 1, Little, "72.0000"},
        {"RATIONAL 1/3", {1, 0, 0, 0, 3, 0, 0, 0}, tiff::RATIONAL, 1, Little, "0.3333"},
        {"RATIONAL 2/3 rounds up", {2, 0, 0, 0, 3, 0, 0, 0}, tiff::RATIONAL, 1, Little, "0.6667"},
        {"RATIONAL 1/32 is a tie, to even", {1, 0, 0, 0, 32, 0, 0, 0}, tiff::RATIONAL, 1, Little, "0.0312"},
        {"RATIONAL 3/32 is a tie, to even", {3, 0, 0, 0, 32, 0, 0, 0}, tiff::RATIONAL, 1, Little, "0.0938"},
        {"RATIONAL 1/60", {1, 0, 0, 0, 60, 0, 0, 0}, tiff::RATIONAL, 1, Little, "0.0167"},
        {"RATIONAL largest numerator", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, tiff::RATIONAL, 1, Little,
         "4294967295.0000"},
        {"RATIONAL numerator is unsigned", {0x80, 0, 0, 0, 0, 0, 0, 1}, tiff::RATIONAL, 1, Big, "2147483648.0000"},
        {"RATIONAL 5/0", {5, 0, 0, 0, 0, 0, 0, 0}, tiff::RATIONAL, 1, Little, "5/0"},
        {"RATIONAL unsigned numerator over 0", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, tiff::RATIONAL, 1, Little,
         "4294967295/0"},
        {"RATIONAL 0/0", {0, 0, 0, 0, 0, 0, 0, 0}, tiff::RATIONAL, 1, Little, "0/0"},
        {"two RATIONALs", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, tiff::RATIONAL, 2, Little,
         "1.0000, 0.5000"},
        {"SRATIONAL -1/3", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3}, tiff::SRATIONAL, 1, Big, "-0.3333"},
        {"SRATIONAL 1/-2", {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}, tiff::SRATIONAL, 1, Little, "-0.5000"},
        {"SRATIONAL -5/0", {0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, tiff::SRATIONAL, 1, Little, "-5/0"},
        {"SRATIONAL minimum over -1", {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}, tiff::SRATIONAL, 1, Little,
         "2147483648.0000"},

        // Shown by size only.
        {"SBYTE", {1, 2, 3, 4}, tiff::SBYTE, 1, Little, "[4 bytes]"},
        {"SSHORT count 1", {1, 2, 3, 4}, tiff::SSHORT, 1, Little, "[4 bytes]"},
        {"SSHORT count 3", {1, 2, 3, 4, 5, 6}, tiff::SSHORT, 3, Little, "[6 bytes]"},
        {"FLOAT", {0, 0, 0x80, 0x3F}, tiff::FLOAT, 1, Little, "[4 bytes]"},
        {"DOUBLE", {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, tiff::DOUBLE, 1, Little, "[8 bytes]"},
        {"type 0", {1, 2, 3, 4}, 0, 2, Little, "[4 bytes]"},
        {"type 13", {1, 2, 3, 4}, 13, 2, Big, "[4 bytes]"},
        {"type 65535", {}, 0xFFFF, 7, Big, "[0 bytes]"},
    };
    // Rows are independent, so a mismatch is reported by name and the rest still run.
    for (const auto& c : cases) EXPECT_EQ(formatValue(c.bytes, c.type, c.count, c.order), c.expected) << c.name;
}

// Guards against shortening: 60000 bytes have to come back as 60000 numbers.
TEST(FormatValue, LargeMakerNotePrintsEveryByte) {
    Bytes note(60000);
    // The value wraps at 256, so entry 37 is 259 - 256 = 3. As 7 is odd, all 256 byte values turn
    // up before the pattern repeats.
    for (std::size_t i = 0; i < note.size(); ++i) note[i] = static_cast<std::uint8_t>(i * 7);
    std::string value = formatValue(note, tiff::UNDEFINED, static_cast<std::uint32_t>(note.size()), Little);
    std::vector<std::string> parts = splitValues(value);
    // Has to hold before the loop indexes `parts` by the positions of `note`.
    ASSERT_EQ(parts.size(), note.size());
    for (std::size_t i = 0; i < note.size(); ++i) ASSERT_EQ(parts[i], std::to_string(note[i])) << "value " << i;
}

TEST(GetTypeSize, TIFFTypeCodes) {
    // The rationals take 8 bytes because they are two 32-bit numbers. Codes outside the known
    // types count as 1 byte, so a size computed from an unknown type is simply its count.
    const std::map<std::uint16_t, std::uint32_t> sizes{{0, 1},  {1, 1}, {2, 1}, {3, 2},  {4, 4},  {5, 8},  {6, 1},
                                                       {7, 1},  {8, 2}, {9, 4}, {10, 8}, {11, 4}, {12, 8}, {13, 1},
                                                       {0xFFFF, 1}};
    for (auto [type, size] : sizes) EXPECT_EQ(getTypeSize(type), size) << "type " << type;
}

// ---- tag names ------------------------------------------------------------------

TEST(TagNames, Tables) {
    // The table sizes are fixed here on purpose: adding or dropping a tag name means changing
    // these numbers too.
    EXPECT_EQ(exifTagNames.size(), 98u);
    EXPECT_EQ(gpsTagNames.size(), 31u);
    for (auto [tag, name] : exifTagNames) EXPECT_FALSE(name.empty()) << tag;
    // Tags 0 to 0x1E are 31 numbers, the same as the table's size, so together the two checks show
    // that the table has no other tags.
    for (std::uint16_t tag = 0; tag <= 0x1E; ++tag) EXPECT_TRUE(gpsTagNames.count(tag)) << tag;

    // Includes CFAPattern under two different tags, so a name is not a unique key.
    const std::pair<std::uint16_t, std::string_view> exif[] = {
        {0x010F, "Make"},           {0x83BB, "IPTC/NAA"},         {0x8769, "ExifOffset"},
        {0x8825, "GPSInfo"},        {0xA000, "FlashPixVersion"},  {0xA005, "InteroperabilityIFDPointer"},
        {0x828E, "CFAPattern"},     {0xA302, "CFAPattern"},       {0x8827, "ISOSpeedRatings"},
        {0xA500, "Gamma"},          {0x0100, "ImageWidth"},       {0x9286, "UserComment"},
    };
    for (auto [tag, name] : exif) EXPECT_EQ(exifTagNames.at(tag), name);
    EXPECT_EQ(gpsTagNames.at(0x0000), "GPSVersionID");
    EXPECT_EQ(gpsTagNames.at(0x000B), "GPSDOP");
    EXPECT_EQ(gpsTagNames.at(0x001E), "GPSDifferential");

    // Tags 1 and 2 have meanings in the GPS and Interoperability directories but must not get a
    // name from the EXIF table.
    for (std::uint16_t missing : {0x0001, 0x0002, 0x0200, 0xFFFF}) EXPECT_FALSE(exifTagNames.count(missing));
    EXPECT_FALSE(gpsTagNames.count(0x001F));
}

// ---- parseEXIF: header ----------------------------------------------------------

// "Exif\0\0" followed by `tiffBytes`.
Bytes exifPayload(const Bytes& tiffBytes) { return concat({text(std::string_view("Exif\0\0", 6)), tiffBytes}); }

// A payload that must be refused, with the exact text of the error.
struct HeaderCase {
    const char* name;
    Bytes payload;
    std::string message;
};

// The rows follow the payload from front to back: length, identifier, TIFF header, then the first
// directory. Each one passes the checks before the one it is meant to fail, so the message shows
// which check stopped it.
TEST(ParseEXIF, HeaderFailures) {
    // A complete 8-byte header whose first directory offset is 8, its own length. Used alone it
    // points just past the data; with bytes added it points at them.
    const Bytes tiffLE{'I', 'I', 42, 0, 8, 0, 0, 0};
    // With 10 bytes of TIFF data, offset 9 is inside but leaves one byte for a 2-byte entry count,
    // so the directory reader refuses it and not the header check. The short table announces one
    // entry of 12 bytes and has 11.
    const HeaderCase cases[] = {
        {"empty", {}, "EXIF payload too short"},
        {"7 bytes", text(std::string_view("Exif\0\0I", 7)), "EXIF payload too short"},
        {"TIFF without identifier", concat({tiffLE, {0, 0, 0, 0, 0, 0}}), "not an EXIF payload"},
        {"identifier with a wrong zero", concat({text(std::string_view("Exif\0\1", 6)), tiffLE}),
         "not an EXIF payload"},
        {"lower-case identifier", concat({text(std::string_view("exif\0\0", 6)), tiffLE}), "not an EXIF payload"},
        {"8 bytes", exifPayload({'I', 'I'}), "TIFF header too short"},
        {"13 bytes", exifPayload({'I', 'I', 42, 0, 8, 0, 0}), "TIFF header too short"},
        {"byte order MX", exifPayload({'M', 'X', 0, 42, 0, 0, 0, 8, 0, 0}), "invalid TIFF byte order marker"},
        {"byte order IM", exifPayload({'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}), "invalid TIFF byte order marker"},
        {"magic 43", exifPayload({'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}), "invalid TIFF magic number"},
        {"magic in the other order", exifPayload({'M', 'M', 42, 0, 0, 0, 0, 8, 0, 0}), "invalid TIFF magic number"},
        {"IFD0 offset equal to L", exifPayload(tiffLE), "invalid first IFD offset"},
        {"IFD0 offset 2^32-1", exifPayload({'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}),
         "invalid first IFD offset"},
        {"IFD0 offset L-1", exifPayload({'I', 'I', 42, 0, 9, 0, 0, 0, 0, 0}), "IFD offset out of bounds"},
        {"entry table one byte short", exifPayload(concat({tiffLE, {1, 0}, Bytes(11, 0)})),
         "IFD entries out of bounds"},
        {"entry count 65535", exifPayload(concat({tiffLE, {0xFF, 0xFF}, Bytes(100, 0)})), "IFD entries out of bounds"},
    };
    for (const auto& c : cases) {
        ParsedEXIF parsed = parseEXIF(c.payload);
        EXPECT_EQ(parsed.error.message(), c.message) << c.name;
        EXPECT_FALSE(parsed.error.unwrap()) << c.name << ": a plain error wraps nothing";
        // A failed parse must hand back default data, so a caller cannot take a half-decoded
        // result for a real one.
        EXPECT_EQ(parsed.data, EXIFData{}) << c.name;
    }
}

TEST(ParseEXIF, EmptyDirectoryAndDirectoryWithoutLink) {
    // Entry count 0, no next-directory link: a directory with no entries.
    ParsedEXIF empty = parseEXIF(exifPayload({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}));
    ASSERT_FALSE(empty.error) << empty.error.message();
    // The byte order is reported even when the directory has no entries to show it.
    EXPECT_EQ(empty.data.ByteOrder, Big);
    ASSERT_EQ(empty.data.IFDs.size(), 1u);
    EXPECT_TRUE(empty.data.IFDs[0].Entries.empty());

    // An entry table that ends exactly at the end of the payload.
    Builder b(tiff::Order::Little);
    // Without the 4-byte link the data is 8 + 2 + 12 = 22 bytes and stops with the last entry. The
    // parser must not require a link that it does not need.
    b.ifd({b.shortValue(0x0112, 6)}, /*link=*/false);
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    ASSERT_EQ(parsed.data.IFDs.at(0).Entries.size(), 1u);
    EXPECT_EQ(parsed.data.IFDs[0].Entries[0].Value, "6");
}

// ---- parseEXIF: a camera-like payload in both byte orders ------------------------

// IFD0 with pointers to Exif, GPS and Interoperability directories; returns
// the payload. Values cover inline and out-of-line storage of each kind.
Bytes cameraPayload(tiff::Order order) {
    Builder b(order);
    // The three pointers are entries 4, 5 and 6 and hold 0 for now, because the offsets of their
    // targets are known only after those directories have been appended.
    std::uint32_t ifd0 = b.ifd({
        Builder::ascii(0x010F, "Canon"),                      // 6 bytes: out of line
        Builder::ascii(0x0110, "EOS"),                        // 4 bytes: inline
        b.shortValue(0x0112, 1),                              //
        b.rational(0x011A, 72, 1),                            //
        Builder::pointer(0x8769, 0),                          // Exif
        Builder::pointer(0x8825, 0),                          // GPS
        Builder::pointer(0xA005, 0),                          // Interoperability
    });
    // An Entry without a last value has its data placed by the builder, in the field or behind the
    // directory; a number there is stored in the field as it is. The SRATIONAL numerator
    // 0xFFFFFFFF is -1 when read as signed, so that value is -1/3.
    std::uint32_t exif = b.ifd({
        b.rational(0x829A, 1, 60),
        b.shortValue(0x8827, 100),
        {0x9000, tiff::UNDEFINED, 4, text("0230"), std::nullopt},
        {0x9204, tiff::SRATIONAL, 1, b.rationals({{0xFFFFFFFF, 3}}), std::nullopt},
        {0xA002, tiff::LONG, 1, b.longs({4000}), std::nullopt},
    });
    // The three rationals are degrees, minutes and seconds: 35, 40 and 1234/100 = 12.34.
    std::uint32_t gps = b.ifd({
        {0x0000, tiff::BYTE, 4, {2, 2, 0, 0}, std::nullopt},
        Builder::ascii(0x0001, "N"),
        {0x0002, tiff::RATIONAL, 3, b.rationals({{35, 1}, {40, 1}, {1234, 100}}), std::nullopt},
    });
    std::uint32_t interop = b.ifd({Builder::ascii(0x0001, "R98")});
    // The numbers are positions in the IFD0 list above. An entry inserted before the pointers
    // shifts them, and these calls would then overwrite other fields.
    b.setField(ifd0, 4, exif);
    b.setField(ifd0, 5, gps);
    b.setField(ifd0, 6, interop);
    return b.payload();
}

// Leaves out the stored offset, which depends on the layout and byte order and is checked
// separately.
struct EntryExpectation {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::string value;
};

void expectEntries(const IFD& ifd, const std::vector<EntryExpectation>& expected, const char* what) {
    // In a helper, ASSERT returns only to the caller. It keeps the loop from indexing past a
    // shorter list, but the calling test carries on.
    ASSERT_EQ(ifd.Entries.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const IFDEntry& e = ifd.Entries[i];
        EXPECT_EQ(e.TagID, expected[i].tag) << what << " entry " << i;
        EXPECT_EQ(e.Type, expected[i].type) << what << " entry " << i;
        EXPECT_EQ(e.Count, expected[i].count) << what << " entry " << i;
        EXPECT_EQ(e.Value, expected[i].value) << what << " entry " << i;
    }
}

TEST(ParseEXIF, DecodesAllDirectoriesInBothByteOrders) {
    for (tiff::Order order : {tiff::Order::Little, tiff::Order::Big}) {
        SCOPED_TRACE(orderName(order));
        Bytes payload = cameraPayload(order);
        ParsedEXIF parsed = parseEXIF(payload);
        ASSERT_FALSE(parsed.error) << parsed.error.message();
        const EXIFData& d = parsed.data;
        EXPECT_EQ(d.ByteOrder, libOrder(order));
        ASSERT_EQ(d.IFDs.size(), 1u);
        // The optional directories are dereferenced below, so all three must be present first.
        ASSERT_TRUE(d.ExifIFD && d.GPSInfo && d.InteropIFD);

        const IFD& ifd0 = d.IFDs[0];
        // A pointer's value is the decimal form of its own offset. Taking it from the entry keeps
        // the builder's layout out of the expectation; that the offsets are right shows in the
        // sub-directories being decoded.
        expectEntries(ifd0,
                      {{0x010F, tiff::ASCII, 6, R"("Canon")"},
                       {0x0110, tiff::ASCII, 4, R"("EOS")"},
                       {0x0112, tiff::SHORT, 1, "1"},
                       {0x011A, tiff::RATIONAL, 1, "72.0000"},
                       {0x8769, tiff::LONG, 1, std::to_string(ifd0.Entries[4].Offset)},
                       {0x8825, tiff::LONG, 1, std::to_string(ifd0.Entries[5].Offset)},
                       {0xA005, tiff::LONG, 1, std::to_string(ifd0.Entries[6].Offset)}},
                      "IFD0");
        expectEntries(*d.ExifIFD,
                      {{0x829A, tiff::RATIONAL, 1, "0.0167"},
                       {0x8827, tiff::SHORT, 1, "100"},
                       {0x9000, tiff::UNDEFINED, 4, "48, 50, 51, 48"},
                       {0x9204, tiff::SRATIONAL, 1, "-0.3333"},
                       {0xA002, tiff::LONG, 1, "4000"}},
                      "Exif");
        expectEntries(*d.GPSInfo,
                      {{0x0000, tiff::BYTE, 4, "2, 2, 0, 0"},
                       {0x0001, tiff::ASCII, 2, R"("N")"},
                       {0x0002, tiff::RATIONAL, 3, "35.0000, 40.0000, 12.3400"}},
                      "GPS");
        expectEntries(*d.InteropIFD, {{0x0001, tiff::ASCII, 4, R"("R98")"}}, "Interop");

        // RawData is the entry as stored; Offset is bytes 8-11 as a number.
        ByteView tiffData = ByteView(payload).subspan(6);
        // Reads only the low byte of the 4-byte offset at position 4, which comes first in
        // little-endian and last in big-endian data. This holds as long as IFD0 starts below 256.
        std::uint32_t ifd0At = libOrder(order) == Little ? tiffData[4] : tiffData[7];
        for (std::size_t i = 0; i < ifd0.Entries.size(); ++i) {
            const IFDEntry& e = ifd0.Entries[i];
            // Entries follow the 2-byte count at 12 bytes each, so entry 2 starts 26 bytes after
            // the start of IFD0.
            std::size_t at = ifd0At + 2 + 12 * i;
            EXPECT_TRUE(std::equal(e.RawData.begin(), e.RawData.end(), tiffData.begin() + static_cast<long>(at)))
                << "entry " << i;
        }
        const IFDEntry& make = ifd0.Entries[0];
        // Offsets count from the TIFF header, not from the start of the payload, which is why the
        // six identifier bytes were cut off first. Five characters are compared, without the
        // ending zero.
        EXPECT_EQ(std::string(tiffData.begin() + make.Offset, tiffData.begin() + make.Offset + 5), "Canon");
        const IFDEntry& orientation = ifd0.Entries[2];
        // A SHORT fills the first two bytes of the 4-byte field. The value 1 is stored as 01 00 00
        // 00 or 00 01 00 00, which read as one number gives 1 or 0x00010000.
        EXPECT_EQ(orientation.Offset, libOrder(order) == Little ? 1u : 0x00010000u);
    }
}

TEST(ParseEXIF, ByteOrdersAgreeEntryByEntry) {
    ParsedEXIF le = parseEXIF(cameraPayload(tiff::Order::Little));
    ParsedEXIF be = parseEXIF(cameraPayload(tiff::Order::Big));
    ASSERT_FALSE(le.error);
    ASSERT_FALSE(be.error);
    // Offset and RawData are not compared, since both depend on the byte order. Everything that a
    // reader of the decoded data sees as meaning must be equal.
    auto same = [](const IFD& a, const IFD& b) {
        ASSERT_EQ(a.Entries.size(), b.Entries.size());
        for (std::size_t i = 0; i < a.Entries.size(); ++i) {
            EXPECT_EQ(a.Entries[i].TagID, b.Entries[i].TagID);
            EXPECT_EQ(a.Entries[i].Type, b.Entries[i].Type);
            EXPECT_EQ(a.Entries[i].Count, b.Entries[i].Count);
            EXPECT_EQ(a.Entries[i].Value, b.Entries[i].Value);
        }
    };
    same(le.data.IFDs[0], be.data.IFDs[0]);
    same(*le.data.ExifIFD, *be.data.ExifIFD);
    same(*le.data.GPSInfo, *be.data.GPSInfo);
    same(*le.data.InteropIFD, *be.data.InteropIFD);
}

// ---- parseEXIF: where the values are --------------------------------------------

TEST(ParseEXIF, EntryValuesInlineOutOfLineAndOutOfRange) {
    for (tiff::Order order : {tiff::Order::Little, tiff::Order::Big}) {
        SCOPED_TRACE(orderName(order));
        Builder b(order);
        // Some sizes only come out right in 64 bits. 0xFFFFFFF8 + 8 wraps to 0 in 32 bits and
        // would look like a valid range. 0x40000001 LONGs take 4294967300 bytes, which would wrap
        // to 4 and look like an inline value.
        const std::vector<Entry> entries = {
            // Count 3 fits: all 4 stored bytes are formatted.
            {0x010E, tiff::ASCII, 3, text(std::string_view("ab\0c", 4)), std::nullopt},
            // Count 5 does not: the 5 bytes at Offset.
            {0x0131, tiff::ASCII, 5, text(std::string_view("GIMP\0", 5)), std::nullopt},
            // Past the end, and at offsets where a 32-bit sum would wrap.
            {0x011A, tiff::RATIONAL, 1, {}, 5000},
            {0x927C, tiff::UNDEFINED, 8, {}, 0xFFFFFFF8},
            {0x927C, tiff::UNDEFINED, 5, {}, 0xFFFFFFFC},
            // A LONG whose size needs more than 32 bits, and the largest size.
            {0x0111, tiff::LONG, 0x40000001, {}, 8},
            {0x0111, tiff::DOUBLE, 0xFFFFFFFF, {}, 0},
            // Unknown type codes count 1 byte per value.
            {0x0200, 0, 4, {9, 9, 9, 9}, std::nullopt},
            {0x0201, 13, 5, {1, 2, 3, 4, 5}, std::nullopt},
            {0x0202, tiff::SSHORT, 3, {1, 2, 3, 4, 5, 6}, std::nullopt},
            // Count 0 with an offset that points nowhere.
            {0x0203, tiff::LONG, 0, {}, 0xFFFFFFFF},
            // The entry after the odd ones still decodes.
            b.shortValue(0x0112, 8),
        };
        b.ifd(entries);
        ParsedEXIF parsed = parseEXIF(b.payload());
        ASSERT_FALSE(parsed.error) << parsed.error.message();
        // Lines up with `entries` by position, so a new entry needs its text at the same place
        // here. A value out of range gives its offset and size as a placeholder, and neither fails
        // the directory nor stops the entries after it.
        const std::vector<std::string> expected = {
            R"("ab\x00c")",
            R"("GIMP")",
            "[offset=5000 size=8]",
            "[offset=4294967288 size=8]",
            "[offset=4294967292 size=5]",
            "[offset=8 size=4294967300]",
            "[offset=0 size=34359738360]",
            "[4 bytes]",
            "[5 bytes]",
            "[6 bytes]",
            "",
            "8",
        };
        const auto& got = parsed.data.IFDs.at(0).Entries;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i].Value, expected[i]) << "entry " << i;
        // Offset and Count keep what the file stores even when the value could not be read.
        EXPECT_EQ(got[2].Offset, 5000u);
        EXPECT_EQ(got[5].Count, 0x40000001u);
    }
}

TEST(ParseEXIF, ValueEndingExactlyAtTheEndDecodes) {
    Builder b(tiff::Order::Big);
    // The out-of-line value is the last thing in the payload.
    b.ifd({{0x829A, tiff::RATIONAL, 1, b.rationals({{1, 250}}), std::nullopt}});
    // Header 8, count 2, one entry 12 and link 4 put the value at offset 26, so it fills bytes 26
    // to 33 of 34.
    Bytes payload = b.payload();
    ParsedEXIF whole = parseEXIF(payload);
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(whole.data.IFDs[0].Entries.at(0).Value, "0.0040");

    // With one byte gone the value needs 34 bytes and 33 are left. The directory itself is still
    // whole, so the parse succeeds and only this value becomes a placeholder.
    payload.pop_back();
    ParsedEXIF cut = parseEXIF(payload);
    ASSERT_FALSE(cut.error);
    EXPECT_EQ(cut.data.IFDs[0].Entries.at(0).Value, "[offset=26 size=8]");
}

TEST(ParseEXIF, LargeMakerNoteIsPrintedWhole) {
    Builder b(tiff::Order::Little);
    Bytes note(30000);
    // The period of 251 does not divide 256, so a value read from a position that is off by a
    // multiple of 256 would show up. Value 250 is followed by 0.
    for (std::size_t i = 0; i < note.size(); ++i) note[i] = static_cast<std::uint8_t>(i % 251);
    std::uint32_t ifd0 = b.ifd({Builder::pointer(0x8769, 0)});
    Entry makerNote{0x927C, tiff::UNDEFINED, static_cast<std::uint32_t>(note.size()), note, std::nullopt};
    // The inner call runs first and appends the Exif directory with its note; the offset it
    // returns is what goes into the pointer.
    b.setField(ifd0, 0, b.ifd({makerNote}));
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error);
    ASSERT_TRUE(parsed.data.ExifIFD);
    std::vector<std::string> parts = splitValues(parsed.data.ExifIFD->Entries.at(0).Value);
    ASSERT_EQ(parts.size(), note.size());
    EXPECT_EQ(parts[250], "250");
    EXPECT_EQ(parts[251], "0");
    EXPECT_EQ(parts.back(), std::to_string(note.back()));
}

TEST(ParseEXIF, MaximumEntryCountDecodes) {
    Builder b(tiff::Order::Little);
    // 65535 is the largest count that the 16-bit field can hold. The table takes 65535 * 12 =
    // 786420 bytes, so positions in it need more than 16 bits.
    std::vector<Entry> entries(65535, b.shortValue(0x0112, 3));
    b.ifd(entries);
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    ASSERT_EQ(parsed.data.IFDs.at(0).Entries.size(), 65535u);
    EXPECT_EQ(parsed.data.IFDs[0].Entries.back().Value, "3");
}

// Entries that all point at the same bytes, in directories that all point at
// IFD0: the formatted text stays a small multiple of the payload instead of
// growing with every entry.
TEST(ParseEXIF, SharedValueBytesAreFormattedAFewTimesOnly) {
    constexpr std::uint32_t entries = 300;
    // Comes to 8 + 2 + 12 * 303 + 4 = 3650 bytes. It must be known before building, because each
    // large entry uses it as its count.
    constexpr std::uint32_t L = 8 + 2 + 12 * (entries + 3) + 4;  // header, IFD0 with link
    Builder b(tiff::Order::Little);
    // Offset 8 is where IFD0 starts, so all three sub-directories are IFD0 read again.
    std::vector<Entry> list{Builder::pointer(0x8769, 8), Builder::pointer(0x8825, 8), Builder::pointer(0xA005, 8)};
    // Fills up the list with 300 equal entries, each claiming all the TIFF data from offset 0 to
    // the end.
    list.resize(entries + 3, Entry{0x927C, tiff::UNDEFINED, L, {}, 0});
    b.ifd(list);
    // Confirms the computed length. If the builder laid the data out differently, the entries
    // would not cover exactly the payload and the checks below would mean little.
    ASSERT_EQ(b.size(), L);
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    ASSERT_TRUE(parsed.data.ExifIFD && parsed.data.GPSInfo && parsed.data.InteropIFD);

    // What an entry shows when its bytes lie inside the data but are not formatted again.
    const std::string notShown = "[offset=0 size=" + std::to_string(L) + "]";
    const auto& ifd0 = parsed.data.IFDs[0].Entries;
    // The first three entries are the pointers, so 3 to 6 are the first four large ones. These are
    // printed in full, and later ones in IFD0 get the placeholder.
    for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(splitValues(ifd0[i].Value).size(), L) << "entry " << i;
    for (std::size_t i = 7; i < ifd0.size(); ++i) EXPECT_EQ(ifd0[i].Value, notShown) << "entry " << i;
    EXPECT_EQ(parsed.data.ExifIFD->Entries.back().Value, notShown);

    std::size_t total = 0;
    const EXIFData& d = parsed.data;
    for (const IFD* dir : {&d.IFDs[0], &*d.ExifIFD, &*d.GPSInfo, &*d.InteropIFD})
        for (const IFDEntry& e : dir->Entries) total += e.Value.size();
    // One byte takes at most five characters, as in "255, ". Four full prints are then at most 4 *
    // 5 * 3650 = 73000 characters, and the rest allows a 20-character placeholder for each of 303
    // entries in four directories, 24240 more.
    EXPECT_LT(total, 4u * 5u * L + 4u * (entries + 3) * notShown.size());
}

// ---- parseEXIF: pointer rules ----------------------------------------------------

// A directory pointer is one integer of any type that holds an offset
// inside the data, as readers take it; other types, counts and values are
// not followed.
TEST(ParseEXIF, PointersNeedOneIntegerAndAnOffsetInside) {
    // One IFD0 pointer to try: the type and count it claims, where it points, and whether the
    // directory is expected to be read.
    struct Case {
        const char* name;
        std::uint16_t type;
        std::uint32_t count;
        bool pointAtExif;  // else the field holds an offset past the end
        bool followed;
        bool negative = false;  // the field's sign bit set
    };
    const Case cases[] = {
        {"LONG count 1", tiff::LONG, 1, true, true},
        {"SHORT", tiff::SHORT, 1, true, true},
        {"SLONG", tiff::SLONG, 1, true, true},
        {"IFD", 13, 1, true, true},
        {"negative SLONG", tiff::SLONG, 1, true, false, true},
        {"RATIONAL", tiff::RATIONAL, 1, true, false},
        {"count 2", tiff::LONG, 2, true, false},
        {"offset past the end", tiff::LONG, 1, false, false},
    };
    for (const Case& c : cases) {
        Builder b(tiff::Order::Big);
        // The field starts as 0 because the target's offset is not known yet. The type and count
        // come from the case, so the same four bytes are read under different rules.
        std::uint32_t ifd0 = b.ifd({{0x8769, c.type, c.count, {}, 0}});
        std::uint32_t exif = b.ifd({b.shortValue(0x8827, 200)});
        // A SHORT's value is the first two bytes of the field.
        const std::uint32_t offset = c.pointAtExif ? exif : 0x10000;
        // In big-endian data a SHORT is the upper half of the field, so offset 26 has to be stored
        // as 0x001A0000. The offset past the end would be lost by this shift, so it is used only
        // with LONG. Setting the top bit makes an SLONG negative while its lower bits still hold a
        // good offset.
        b.setField(ifd0, 0, (c.type == tiff::SHORT ? offset << 16 : offset) | (c.negative ? 0x80000000u : 0));
        ParsedEXIF parsed = parseEXIF(b.payload());
        ASSERT_FALSE(parsed.error) << c.name;
        EXPECT_EQ(parsed.data.ExifIFD.has_value(), c.followed) << c.name;
        // The pointer entry itself is listed in IFD0 either way.
        ASSERT_EQ(parsed.data.IFDs.at(0).Entries.size(), 1u) << c.name;
        EXPECT_EQ(parsed.data.IFDs[0].Entries[0].TagID, 0x8769) << c.name;
    }
}

TEST(ParseEXIF, PointerToIFD0ItselfDoesNotLoop) {
    Builder b(tiff::Order::Little);
    std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Self"), Builder::pointer(0x8769, 0),
                                Builder::pointer(0x8825, 0), Builder::pointer(0xA005, 0)});
    // Entry 0 is the text, so the pointers are entries 1 to 3. Each leads back to the directory
    // that contains it.
    for (std::size_t i = 1; i <= 3; ++i) b.setField(ifd0, i, ifd0);
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error);
    ASSERT_TRUE(parsed.data.ExifIFD && parsed.data.GPSInfo && parsed.data.InteropIFD);
    // Each copy holds the pointers as plain entries. They are not followed a second time, which is
    // what ends the decode.
    EXPECT_EQ(*parsed.data.ExifIFD, parsed.data.IFDs[0]);
    EXPECT_EQ(*parsed.data.GPSInfo, parsed.data.IFDs[0]);
    EXPECT_EQ(*parsed.data.InteropIFD, parsed.data.IFDs[0]);
}

TEST(ParseEXIF, FailingSubDirectoryIsDroppedSilently) {
    Builder b(tiff::Order::Big);
    std::uint32_t ifd0 = b.ifd({Builder::pointer(0x8769, 0), Builder::pointer(0x8825, 0)});
    std::uint32_t exif = b.ifd({b.shortValue(0x8827, 400)});
    b.setField(ifd0, 0, exif);
    // The current size is where the next bytes will land, so this pointer must be set before the
    // raw bytes are appended.
    b.setField(ifd0, 1, b.size());
    b.appendRaw({0x00, 0x05, 0x01, 0x00});  // GPS: 5 entries announced, 2 bytes follow
    ParsedEXIF parsed = parseEXIF(b.payload());
    // Only a broken IFD0 is an error for the whole payload. Here five entries would need 60 bytes,
    // so GPS is left out and the good Exif directory stays.
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.data.IFDs.size(), 1u);
    EXPECT_TRUE(parsed.data.ExifIFD);
    EXPECT_FALSE(parsed.data.GPSInfo);
}

// Each kind has two pointers. Both Exif targets are readable and the second is expected to win;
// the second GPS target is not, so the first one's result must survive.
TEST(ParseEXIF, LaterPointerWinsUnlessItFails) {
    Builder b(tiff::Order::Little);
    std::uint32_t ifd0 = b.ifd({Builder::pointer(0x8769, 0), Builder::pointer(0x8769, 0), Builder::pointer(0x8825, 0),
                                Builder::pointer(0x8825, 0)});
    std::uint32_t first = b.ifd({b.shortValue(0x8827, 1)});
    std::uint32_t second = b.ifd({b.shortValue(0x8827, 2)});
    b.setField(ifd0, 0, first);
    b.setField(ifd0, 1, second);
    b.setField(ifd0, 2, first);
    // One byte before the end there is no room for a 2-byte count. The position is taken after all
    // directories have been appended, otherwise it would fall inside real data.
    b.setField(ifd0, 3, b.size() - 1);  // reads no directory: the earlier GPS one stays
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error);
    ASSERT_TRUE(parsed.data.ExifIFD && parsed.data.GPSInfo);
    EXPECT_EQ(parsed.data.ExifIFD->Entries.at(0).Value, "2");
    EXPECT_EQ(parsed.data.GPSInfo->Entries.at(0).Value, "1");
}

// Every entry of a full IFD0 points at IFD0 itself: the decode reads the
// directory once per pointer kind, not once per pointer.
TEST(ParseEXIF, RepeatedPointersReadOneDirectory) {
    Builder b(tiff::Order::Little);
    // Following each pointer would mean decoding 5000 directories of 5001 entries, about 25
    // million entries from a small payload.
    std::vector<Entry> list(5000, Builder::pointer(0x8769, 0));
    list.push_back(Builder::pointer(0x8825, 0));
    std::uint32_t ifd0 = b.ifd(list);
    for (std::size_t i = 0; i < list.size(); ++i) b.setField(ifd0, i, ifd0);
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error);
    ASSERT_TRUE(parsed.data.ExifIFD && parsed.data.GPSInfo);
    EXPECT_EQ(*parsed.data.ExifIFD, parsed.data.IFDs[0]);
    // The list has no Interoperability pointer, so nothing may appear there.
    EXPECT_FALSE(parsed.data.InteropIFD);
}

TEST(ParseEXIF, OnlyIFD0IsSearchedForPointers) {
    Builder b(tiff::Order::Big);
    std::uint32_t ifd0 = b.ifd({Builder::pointer(0x8769, 0)});
    // These two pointers are set to a directory that decodes well. Their absence in the result
    // therefore comes from where they stand, in the Exif directory, and not from a bad target.
    std::uint32_t exif = b.ifd({Builder::pointer(0xA005, 0), Builder::pointer(0x8825, 0)});
    std::uint32_t inner = b.ifd({Builder::ascii(0x0001, "R98")});
    b.setField(ifd0, 0, exif);
    b.setField(exif, 0, inner);
    b.setField(exif, 1, inner);
    ParsedEXIF parsed = parseEXIF(b.payload());
    ASSERT_FALSE(parsed.error);
    ASSERT_TRUE(parsed.data.ExifIFD);
    EXPECT_EQ(parsed.data.ExifIFD->Entries.size(), 2u);
    EXPECT_FALSE(parsed.data.InteropIFD);
    EXPECT_FALSE(parsed.data.GPSInfo);
}

// ---- parseIFD directly --------------------------------------------------------------

TEST(ParseIFD, DepthAndOffsetChecks) {
    Builder b(tiff::Order::Little);
    b.ifd({b.shortValue(0x0112, 1)});
    // The data starts at the TIFF header, without the Exif identifier, because directory offsets
    // count from there. Both functions take it in this form.
    ByteView data = b.tiffData();
    using Reader = ParsedIFD (*)(ByteView, std::uint32_t, ByteOrder, int);
    // Both functions have the same signature, so one pointer type runs the same checks on each.
    // Naming the type also picks the matching overload if there are several.
    for (Reader read : {Reader{parseIFD}, Reader{parseIFDWithOrder}}) {
        // Depth 10 is the deepest that is still read and 11 is the first to be refused.
        EXPECT_FALSE(read(data, 8, Little, 10).error);
        EXPECT_EQ(read(data, 8, Little, 11).error.message(), "IFD nesting too deep");
        EXPECT_EQ(read(data, 8, Little, 11).ifd, IFD{});
        // Depth is checked before the offset.
        EXPECT_EQ(read(data, 0xFFFFFFFF, Little, 11).error.message(), "IFD nesting too deep");
        // Offsets near the top of the range must not wrap: 0xFFFFFFFE plus the 2 count bytes is 0
        // in 32 bits and would pass a careless bounds check.
        EXPECT_EQ(read(data, 0xFFFFFFFF, Little, 0).error.message(), "IFD offset out of bounds");
        EXPECT_EQ(read(data, 0xFFFFFFFE, Little, 0).error.message(), "IFD offset out of bounds");
        EXPECT_EQ(read(data, static_cast<std::uint32_t>(data.size() - 1), Little, 0).error.message(),
                  "IFD offset out of bounds");
        // At offset 0 the count is "II", 18761 entries.
        EXPECT_EQ(read(data, 0, Little, 0).error.message(), "IFD entries out of bounds");
    }
}

// ---- hostile payloads -------------------------------------------------------------------

// Random damage to a valid payload must never read outside it (the sanitizer
// build checks) and must either decode or fail with one of the known texts.
TEST(ParseEXIF, DamagedPayloadsNeverReadOutside) {
    // The nesting error is not in this list: parseEXIF is not expected to give it, however the
    // pointers are damaged. A new error text in the parser has to be added here.
    const std::vector<std::string> messages = {
        "EXIF payload too short",     "not an EXIF payload",      "TIFF header too short",
        "invalid TIFF byte order marker", "invalid TIFF magic number", "invalid first IFD offset",
        "IFD offset out of bounds",   "IFD entries out of bounds",
    };
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    // Adding or removing a call to the generator changes all later rounds.
    std::mt19937 rng(12345);
    for (tiff::Order order : {tiff::Order::Little, tiff::Order::Big}) {
        const Bytes original = cameraPayload(order);
        for (int round = 0; round < 3000; ++round) {
            Bytes payload = original;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < edits; ++i) {
                // Starts after the six identifier bytes. Damage there would nearly always end at
                // the identifier check and never reach the directory code.
                std::size_t at = 6 + rng() % (payload.size() - 6);
                // About a third of the edits write 0xFF, which makes very large counts and offsets
                // more frequent than random bytes would.
                payload[at] = rng() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
            }
            // Roughly one round in four is also cut to a random length, from empty to full, so the
            // cut can fall inside the identifier, the header, a table or a value.
            payload.resize(rng() % 4 == 0 ? rng() % (payload.size() + 1) : payload.size());
            // A copy of exactly the payload's size, so any overrun is caught.
            std::vector<std::uint8_t> exact(payload.begin(), payload.end());
            ParsedEXIF parsed = parseEXIF(exact);
            if (parsed.error) {
                EXPECT_NE(std::find(messages.begin(), messages.end(), parsed.error.message()), messages.end())
                    << parsed.error.message();
                EXPECT_EQ(parsed.data, EXIFData{});
            } else {
                // A parse that succeeds has exactly one main directory, whatever happened to the
                // sub-directories.
                EXPECT_EQ(parsed.data.IFDs.size(), 1u);
            }
        }
    }
}

// ---- XMP ----------------------------------------------------------------------------------

TEST(ParseXMP, SignatureAndTrailingZeros) {
    // The constant includes its ending zero byte, which is why the first 28 characters alone are
    // not enough in the cases below.
    const std::string sig(XMPSignature);
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        std::string xml;
    };
    // Payloads with zero bytes are built with explicit lengths, since a plain literal would stop
    // at the first zero. Only the signature decides success: broken XML and an empty packet are
    // both accepted. Zeros are removed from the end only, so "a", zero, "b", zero keeps the inner
    // one.
    const Case cases[] = {
        {"empty", "", false, ""},
        {"28 bytes", sig.substr(0, 28), false, ""},
        {"signature without its zero", sig.substr(0, 28) + "<x:xmpmeta/>", false, ""},
        {"extended XMP signature", std::string("http://ns.adobe.com/xmp/extension/\0", 35) + "0123456789ABCDEF", false,
         ""},
        {"exactly the signature", sig, true, ""},
        {"packet kept as stored", sig + "<?xpacket?>\n<x:xmpmeta>\n</x:xmpmeta>  ", true,
         "<?xpacket?>\n<x:xmpmeta>\n</x:xmpmeta>  "},
        {"trailing zeros removed, spaces before them stay", sig + std::string("<a/> \n\0\0\0", 9), true, "<a/> \n"},
        {"inner zero stays", sig + std::string("a\0b\0", 4), true, std::string("a\0b", 3)},
        {"only zeros", sig + std::string(10, '\0'), true, ""},
        {"not well-formed XML", sig + "<<<", true, "<<<"},
    };
    for (const Case& c : cases) {
        Bytes payload(c.payload.begin(), c.payload.end());
        ParsedXMP parsed = parseXMP(payload);
        if (c.ok) {
            EXPECT_FALSE(parsed.error) << c.name;
            EXPECT_EQ(parsed.data.RawXML, c.xml) << c.name;
        } else {
            EXPECT_EQ(parsed.error.message(), "not an XMP payload") << c.name;
            EXPECT_FALSE(parsed.error.unwrap()) << c.name;
            // As with EXIF, a refused payload must leave the data at its default.
            EXPECT_EQ(parsed.data, XMPData{}) << c.name;
        }
    }
}

// ---- IPTC ---------------------------------------------------------------------------------

// One IIM dataset: marker, record, dataset, big-endian length, data.
Bytes dataset(std::uint8_t record, std::uint8_t number, const Bytes& data) {
    // The length field has 16 bits, so data must be at most 65535 bytes for the header to match
    // it.
    auto length = static_cast<std::uint16_t>(data.size());
    // The header is five bytes. Record 2, dataset 25 with "alpha" starts 1C 02 19 00 05.
    Bytes out{0x1C, record, number, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

using Records = std::map<std::uint16_t, std::vector<std::pair<std::uint8_t, std::string>>>;

// The map as {key: [(tag, data)]}, checking each Value against its Data.
Records summarize(const IPTCData& data) {
    Records out;
    for (const auto& [key, list] : data.Records) {
        for (const IPTCRecord& r : list) {
            std::string raw(r.Data.begin(), r.Data.end());
            // Value is expected to be Data without any of its zero bytes, inner ones included,
            // unlike ASCII values in EXIF, which lose only those at the end.
            std::string withoutZeros;
            for (char ch : raw)
                if (ch != '\0') withoutZeros.push_back(ch);
            EXPECT_EQ(r.Value, withoutZeros) << "key " << key;
            // Appending keeps the order within a key, so repeated datasets are compared in payload
            // order.
            out[key].emplace_back(r.Tag, raw);
        }
    }
    return out;
}

TEST(ParseIPTC, ScanRules) {
    // An APP13 payload: the Photoshop header and an 8BIM resource 0x0404
    // holding the datasets.
    Bytes inner = concat({dataset(2, 25, text("alpha")), dataset(2, 5, text("Title"))});
    Bytes app13 = concat({text(std::string_view("Photoshop 3.0\0", 14)), text("8BIM"), {0x04, 0x04, 0, 0},
                          {0, 0, 0, static_cast<std::uint8_t>(inner.size())}, inner});

    // The last header gives the length 0x8010 = 32784. If the top bit marked a special form, the
    // scan would read on differently; as a plain length it runs past the end.
    Bytes topBitLength = concat({dataset(2, 25, text("kept")), {0x1C, 2, 120, 0x80, 0x10}});
    // Pads the payload to 100 bytes, which is still far fewer than the announced length, so the
    // scan has to stop and keep the first dataset.
    topBitLength.resize(100, 'x');

    struct Case {
        const char* name;
        Bytes payload;
        Records expected;
    };
    // Keys are record * 256 + dataset: 2 * 256 + 25 = 537 and 1 * 256 + 90 = 346. A header takes
    // five bytes, so a marker among the last four cannot start a dataset. In the stray marker case
    // the length 2 takes "hi" as the data of key 0, and the scan goes on right after it.
    const Case cases[] = {
        {"empty", {}, {}},
        {"4 bytes", {0x1C, 2, 25, 0}, {}},
        {"header only, length 0", {0x1C, 2, 25, 0, 0}, {{537, {{25, ""}}}}},
        {"repeated keywords in payload order",
         concat({dataset(2, 25, text("first")), dataset(2, 25, text("secnd"))}),
         {{537, {{25, "first"}, {25, "secnd"}}}}},
        {"coded character set", dataset(1, 90, {0x1B, 0x25, 0x47}), {{346, {{90, "\x1b%G"}}}}},
        {"zero bytes stay in Data only", dataset(2, 120, {'a', 0, 'b', 0}), {{632, {{120, std::string("a\0b\0", 4)}}}}},
        {"bytes between datasets skipped", concat({text("junk"), dataset(2, 80, text("me")), text("zz"),
                                                   dataset(2, 116, text("(c)"))}),
         {{592, {{80, "me"}}}, {628, {{116, "(c)"}}}}},
        {"data running past the end ends the scan", concat({dataset(2, 25, text("one")), {0x1C, 2, 25, 0, 9, 'a'}}),
         {{537, {{25, "one"}}}}},
        {"top bit of the length is not special", topBitLength, {{537, {{25, "kept"}}}}},
        {"marker in the last 4 bytes is not looked at", concat({text("abc"), {0x1C, 2, 25, 0}}), {}},
        {"dataset ending exactly at the end", concat({text("abc"), dataset(2, 25, text("x"))}), {{537, {{25, "x"}}}}},
        {"stray marker swallows what follows", concat({{0x1C, 0, 0, 0, 2, 'h', 'i'}, dataset(2, 25, text("k"))}),
         {{0, {{0, "hi"}}}, {537, {{25, "k"}}}}},
        {"APP13 header and resource blocks", app13, {{537, {{25, "alpha"}}}, {517, {{5, "Title"}}}}},
    };
    for (const Case& c : cases) {
        ParsedIPTC parsed = parseIPTC(c.payload);
        // The scan has no failure case in this table: damaged or empty input just yields fewer
        // records.
        EXPECT_FALSE(parsed.error) << c.name;
        EXPECT_EQ(summarize(parsed.data), c.expected) << c.name;
    }
}

TEST(ParseIPTC, RecordKeyUsesRecordAndDatasetNumbers) {
    // The largest record and dataset numbers give key 0xFFFF, which still fits 16 bits, while Tag
    // holds only the dataset number.
    ParsedIPTC parsed = parseIPTC(dataset(0xFF, 0xFF, text("max")));
    ASSERT_EQ(parsed.data.Records.count(0xFFFF), 1u);
    EXPECT_EQ(parsed.data.Records.at(0xFFFF).at(0).Tag, 0xFF);
}

// ---- real files, checked against exiftool ------------------------------------------------

// The data of the first APP segment that carries EXIF, found by a plain
// marker walk up to the start of the scan.
// The data of the first APPn segment that carries EXIF, ahead of the first scan.
std::optional<Bytes> firstEXIFSegment(const Bytes& jpeg) {
    // The loop has no condition of its own. It ends at a match, at an error, at the end of the
    // image or at the start of a scan, and otherwise moves on to the end of the current marker.
    for (std::size_t pos = JPEGFirstMarker;;) {
        JPEGMarker m;
        if (jpegNextMarker(Context::Background(), jpeg, pos, m) || m.kind == JPEGMarkerKind::EndOfInput ||
            m.kind == JPEGMarkerKind::EOI || m.code == JPEGMarkerSOS)
            return std::nullopt;
        // The mask accepts codes 0xE0 to 0xEF, the APP0 to APP15 segments. The payload is returned
        // as a copy because the caller passes a temporary file buffer, which is gone after the
        // statement.
        if (m.kind == JPEGMarkerKind::Segment && (m.code & 0xF0) == 0xE0 &&
            jpegPayloadKind(m.payload) == JPEGPayload::EXIF)
            return Bytes(m.payload.begin(), m.payload.end());
        pos = m.end;
    }
}

// One line of exiftool output, split into its columns.
struct ToolTag {
    std::string group;
    std::uint16_t id = 0;
    std::string name;
    std::string value;
};

// exiftool's raw (-n) values of the EXIF directories, one per tag.
std::vector<ToolTag> exiftoolTags(const std::filesystem::path& file) {
    // -G1 gives the exact directory names used as groups below, -D the tag number in decimal, -n
    // unconverted values, -a repeated tags too, and -s -t short names in tab-separated columns.
    // The column order is what the parsing below relies on.
    std::string command = "exiftool -a -n -G1 -D -s -t -EXIF:all '" + file.string() + "' 2>/dev/null";
    std::vector<ToolTag> tags;
    std::istringstream lines(testfs::commandOutput(command));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        ToolTag t;
        std::string id;
        // Lines without the first three columns are not tags and are skipped.
        if (!std::getline(fields, t.group, '\t') || !std::getline(fields, id, '\t') ||
            !std::getline(fields, t.name, '\t'))
            continue;
        // Takes the rest of the line. An empty value is fine, so the result of the read is not
        // checked.
        std::getline(fields, t.value);
        // Only plain decimal numbers are accepted, which also keeps std::stoul from throwing on
        // other text in this column.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        t.id = static_cast<std::uint16_t>(std::stoul(id));
        tags.push_back(t);
    }
    return tags;
}

std::vector<double> numbers(const std::string& s) {
    // Reads numbers separated by spaces, with or without commas, so it takes both our text and
    // exiftool's. One part that is not wholly a number, such as "5/0", empties the result.
    std::vector<double> out;
    std::istringstream in(s);
    for (std::string part; in >> part;) {
        if (part.back() == ',') part.pop_back();
        char* end = nullptr;
        double v = std::strtod(part.c_str(), &end);
        // The first test catches a part with no number at all, the second one with text left after
        // the number.
        if (end == part.c_str() || *end != '\0') return {};
        out.push_back(v);
    }
    return out;
}

std::string spaced(std::string s) {
    // Turns "2, 2, 0, 0" into "2 2 0 0", the form exiftool prints. Each replacement shortens the
    // text by one character, so the loop ends.
    for (std::size_t at; (at = s.find(", ")) != std::string::npos;) s.replace(at, 2, " ");
    return s;
}

// Tags whose raw value exiftool converts even with -n: the APEX values
// (shown as times and f-numbers), the user comment (its character-code
// header decoded) and the CFA pattern (decoded into rows).
constexpr std::uint16_t ConvertedByExiftool[] = {0x9201, 0x9202, 0x9205, 0x9286, 0xA302};

// Empty when our value agrees with exiftool's raw value; the difference
// otherwise. Types exiftool renders in its own way are not compared (nullopt).
std::optional<std::string> compareWithExiftool(const IFDEntry& e, const ToolTag& t, bool gps) {
    // The list holds tags of the EXIF numbering. GPS tags are numbered separately, so it is not
    // applied to them.
    if (!gps && std::find(std::begin(ConvertedByExiftool), std::end(ConvertedByExiftool), e.TagID) !=
                    std::end(ConvertedByExiftool))
        return std::nullopt;
    // The text is built only when called, so values that agree cost nothing.
    auto differ = [&] { return "ours " + e.Value + " | exiftool " + t.value; };
    switch (e.Type) {
        case 2: {  // ASCII; exiftool drops trailing spaces
            // Our value ends in a closing quote, so the spaces to drop are the ones before it. The
            // length check keeps both quotes in place.
            std::string ours = e.Value;
            while (ours.size() > 2 && ours[ours.size() - 2] == ' ') ours.erase(ours.size() - 2, 1);
            // exiftool's text goes through the same quoting, so escapes for control characters and
            // quotes match.
            return ours == quoteText(t.value) ? "" : differ();
        }
        case 1:
        case 3:
        case 4:
        case 9:
            // Integer types are compared as text once the separators agree.
            return spaced(e.Value) == t.value ? "" : differ();
        case 7: {  // exiftool shows some UNDEFINED values as text
            // Tries the plain numbers first. Otherwise the numbers are turned back into
            // characters: "48, 50, 51, 48" becomes "0230".
            if (spaced(e.Value) == t.value) return "";
            std::string chars;
            for (const std::string& part : splitValues(e.Value)) chars.push_back(static_cast<char>(std::stoi(part)));
            return chars == t.value ? "" : differ();
        }
        case 5:
        case 10: {
            std::vector<double> ours = numbers(e.Value);
            std::string theirText = t.value;
            if (gps && e.TagID == 7) std::replace(theirText.begin(), theirText.end(), ':', ' ');  // h:m:s
            std::vector<double> theirs = numbers(theirText);
            // GPS latitude, longitude and destination: degrees, minutes, seconds.
            bool degrees = gps && (e.TagID == 2 || e.TagID == 4 || e.TagID == 0x14 || e.TagID == 0x16);
            // exiftool prints one decimal number of degrees: 35, 40 and 12.34 become 35 + 40/60 +
            // 12.34/3600, about 35.6701.
            if (degrees && ours.size() == 3) ours = {ours[0] + ours[1] / 60 + ours[2] / 3600};
            // An empty list means that our text was no plain number, such as a zero denominator,
            // and this is reported as a difference.
            if (ours.empty() || ours.size() != theirs.size()) return differ();
            // Our text has four decimals, so rounding alone can be off by 0.00005; the limit is
            // slightly above that. The relative part allows for lost digits in large values.
            for (std::size_t i = 0; i < ours.size(); ++i)
                if (std::abs(ours[i] - theirs[i]) > 5.1e-5 + 1e-9 * std::abs(theirs[i])) return differ();
            return "";
        }
        default:
            // Other types are shown by size only, so there is nothing to compare. This is
            // different from an empty string, which means that the values agree.
            return std::nullopt;
    }
}

TEST(ParseEXIF, CorpusAgreesWithExiftool) {
    std::vector<std::filesystem::path> files = testfs::corpusFiles({".jpg", ".jpeg"});
    // Both needs are checked before any work, so a machine without the files or the tool skips the
    // test instead of failing it.
    if (files.empty()) GTEST_SKIP() << "corpus not present";
    if (!testfs::haveCommand("exiftool")) GTEST_SKIP() << "exiftool not installed";

    // Counts files and values that were really checked, so that the test cannot pass by skipping
    // everything.
    int decoded = 0;
    int compared = 0;
    for (const auto& file : files) {
        std::optional<Bytes> segment = firstEXIFSegment(testfs::readFile(file));
        // A file without EXIF ahead of its first scan is not an error.
        if (!segment) continue;
        SCOPED_TRACE(file.filename().string());
        ParsedEXIF parsed = parseEXIF(*segment);
        ASSERT_FALSE(parsed.error) << parsed.error.message();
        ++decoded;

        // Cameras record the Interoperability pointer in the Exif directory,
        // where it is not followed, so exiftool's InteropIFD has no match here.
        const std::map<std::string, const std::optional<IFD>*> directories{{"ExifIFD", &parsed.data.ExifIFD},
                                                                           {"GPS", &parsed.data.GPSInfo}};
        for (const ToolTag& t : exiftoolTags(file)) {
            const IFD* dir = nullptr;
            if (t.group == "IFD0") {
                dir = &parsed.data.IFDs[0];
            } else if (auto it = directories.find(t.group); it != directories.end()) {
                if (!it->second->has_value()) {
                    // exiftool found tags in a directory that we did not decode. This counts as a
                    // failure, but the remaining tags are still checked.
                    ADD_FAILURE() << t.group << " missing";
                    continue;
                }
                dir = &**it->second;
            } else {
                // Groups without a match here, such as a thumbnail directory, are passed over.
                continue;
            }
            // The comparison goes one way: each tag exiftool lists in these directories must be
            // among ours, while extra entries on our side are not reported. With a repeated tag,
            // the first entry is used.
            auto entry = std::find_if(dir->Entries.begin(), dir->Entries.end(),
                                      [&](const IFDEntry& e) { return e.TagID == t.id; });
            if (entry == dir->Entries.end()) {
                ADD_FAILURE() << t.group << ":" << t.name << " missing";
                continue;
            }
            std::optional<std::string> diff = compareWithExiftool(*entry, t, t.group == "GPS");
            // Values that cannot be compared are not counted, so `compared` stands for real
            // comparisons only.
            if (!diff) continue;
            ++compared;
            EXPECT_EQ(*diff, "") << t.group << ":" << t.name;
        }
    }
    EXPECT_GT(decoded, 0);
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace quorlix
