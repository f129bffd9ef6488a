/*
 * Pins the exact text that the JSON writers and the Base64 encoder produce, comparing whole
 * strings so that a changed field order, escape or space fails a test. Tables of cases check
 * jsonQuote and base64 on their own. The record tests then fill Report, Info and DetailedInfo by
 * hand and check toJSON, whose output needs both encodings. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "report/json.hpp"

namespace quorlix::cli {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(JSONQuote, EscapesAndReplacesAsDocumented) {
    struct Case {
        const char* name;
        // Input with a NUL byte needs an explicit length, as the row with \x00 gives 4. Built from
        // the bare literal, the view would end at the first NUL and be empty.
        std::string_view in;
        std::string_view want;  // without the surrounding quotes
    };
    // Literals such as "a\x80" "b" are split because a hex escape swallows every hex digit after
    // it, so \x80b would be read as one number. Malformed UTF-8 gives one U+FFFD (EF BF BD) per
    // rejected byte, not per sequence: E2 82 at the end gives two. In C3 C3 A9 only the first C3
    // is replaced, since C3 A9 is valid by itself.
    const Case cases[] = {
        {"plain ASCII", "hello, world", "hello, world"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short control escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other controls as lower-case \\u00xx", std::string_view("\x00\x01\x1b\x1f", 4), "\\u0000\\u0001\\u001b\\u001f"},
        {"HTML characters", "<a href=x>&amp;", "\\u003ca href=x\\u003e\\u0026amp;"},
        {"slash and DEL stay", "/\x7f", "/\x7f"},
        {"two-, three- and four-byte characters stay", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"encoded U+FFFD stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"largest code point stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
        {"lone continuation byte", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"invalid lead bytes", "\xFF\xFE\xC0\xC1\xF5", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong two-byte slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong three-byte", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong four-byte", "\xF0\x80\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"sequence cut by the end", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"sequence cut by ASCII", "\xF0\x9F\x98" "a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
        {"sequence cut by a new lead", "\xC3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
        {"invalid byte next to an escape", "\xFF<", "\xEF\xBF\xBD\\u003c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonQuote(c.in), "\"" + std::string(c.want) + "\"") << c.name;
    }
}

TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        Bytes in;
        std::string want;
    };
    // The text rows cover each padding length. The last two reach the values 62 and 63, which the
    // text rows don't: FB FF splits into 62, 63, 60, hence "+/8=".
    const Case cases[] = {
        {{}, ""},
        {bytesOf("f"), "Zg=="},
        {bytesOf("fo"), "Zm8="},
        {bytesOf("foo"), "Zm9v"},
        {bytesOf("foob"), "Zm9vYg=="},
        {bytesOf("fooba"), "Zm9vYmE="},
        {bytesOf("foobar"), "Zm9vYmFy"},
        {{0xFF, 0xFE, 0xFD}, "//79"},
        {{0xFB, 0xFF}, "+/8="},
    };
    for (const Case& c : cases) EXPECT_EQ(base64(c.in), c.want);
}

TEST(JSONRecords, ReportKeepsFieldOrderWithICCPLast) {
    Report report{"webp", 100, 60, {}, {}};
    report.Removed.EXIF = true;
    report.Removed.C2PA = true;
    report.Removed.WebPMetadataChunks = 2;
    report.Removed.ICCP = true;
    // Flags left unset are written as false and a zero count as 0, so no member is dropped for
    // holding a default.
    EXPECT_EQ(toJSON(report),
              R"({"format":"webp","input_bytes":100,"output_bytes":60,"removed":{"exif":true,"xmp":false,)"
              R"("iptc":false,"comments":false,"c2pa":true,"png_metadata_chunks":0,"webp_metadata_chunks":2,)"
              R"("iccp":true}})");
}

TEST(JSONRecords, ErrorObjectHasErrorThenOk) {
    EXPECT_EQ(errorJSON(Error::New("stat a&b <c>: \"gone\"")),
              R"({"error":"stat a\u0026b \u003cc\u003e: \"gone\"","ok":false})");
}

TEST(JSONRecords, InfoHasTenMembersInFieldOrder) {
    Info info;
    info.Format = "png";
    info.InputBytes = 5000000000;  // beyond 32 bits
    info.HasXMP = true;
    info.HasC2PA = true;
    info.PNGChunks = 3;
    const std::string want = R"({"format":"png","input_bytes":5000000000,"has_exif":false,"has_xmp":true,)"
                             R"("has_iptc":false,"has_comments":false,"has_c2pa":true,"has_iccp":false,)"
                             R"("png_chunks":3,"webp_chunks":0})";
    EXPECT_EQ(toJSON(info), want);

    // Without decoded records the detailed form is the same ten members.
    DetailedInfo detailed;
    // Assigns only the Info part and leaves the decoded records unset. Unset records must be left
    // out altogether, not written as null.
    static_cast<Info&>(detailed) = info;
    EXPECT_EQ(toJSON(detailed), want);
}

IFDEntry entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t offset, std::string value,
               std::array<std::uint8_t, 12> raw) {
    return IFDEntry{tag, type, count, offset, std::move(value), raw};
}

TEST(JSONRecords, DetailedInfoWritesDecodedRecords) {
    DetailedInfo info;
    info.Format = "jpeg";
    info.InputBytes = 4096;
    info.HasEXIF = info.HasXMP = info.HasIPTC = true;

    EXIFData exif;
    exif.ByteOrder = ByteOrder::BigEndian;  // not shown either way
    // The raw bytes repeat the fields low byte first: 0F 01 is tag 271, 06 the count and 1A the
    // offset 26. The entry helper derives nothing, so both forms must be kept in step by hand.
    // Twelve bytes encode to sixteen Base64 characters without padding.
    exif.IFDs.push_back(IFD{{entry(0x010F, 2, 6, 26, "Canon", {0x0F, 0x01, 0x02, 0x00, 0x06, 0, 0, 0, 0x1A, 0, 0, 0})}});
    // A directory that is present but empty is written as {"Entries":[]}, while InteropIFD, left
    // unset, is written as null.
    exif.ExifIFD = IFD{};
    exif.GPSInfo = IFD{{entry(1, 2, 2, 78, "N", {0x01, 0x00, 0x02, 0x00, 0x02, 0, 0, 0, 0x4E, 0, 0, 0})}};
    info.EXIFData = exif;
    info.XMPData = XMPData{"<x a=\"1&2\"/>"};
    IPTCData iptc;
    // Record keys are written as text, so "1305" comes before "537" in the expected output.
    iptc.Records[537] = {IPTCRecord{25, bytesOf("kw"), "kw"}};
    iptc.Records[1305] = {IPTCRecord{25, {}, ""}};
    info.IPTCData = iptc;

    EXPECT_EQ(toJSON(info),
              R"({"format":"jpeg","input_bytes":4096,"has_exif":true,"has_xmp":true,"has_iptc":true,)"
              R"("has_comments":false,"has_c2pa":false,"has_iccp":false,"png_chunks":0,"webp_chunks":0,)"
              R"("exif_data":{"ByteOrder":{},)"
              R"("IFDs":[{"Entries":[{"TagID":271,"Type":2,"Count":6,"Offset":26,"Value":"Canon",)"
              R"("RawData":"DwECAAYAAAAaAAAA"}]}],)"
              R"("GPSInfo":{"Entries":[{"TagID":1,"Type":2,"Count":2,"Offset":78,"Value":"N",)"
              R"("RawData":"AQACAAIAAABOAAAA"}]},)"
              R"("ExifIFD":{"Entries":[]},"InteropIFD":null},)"
              R"("xmp_data":{"RawXML":"\u003cx a=\"1\u00262\"/\u003e"},)"
              R"("iptc_data":{"Records":{"1305":[{"Tag":25,"Data":"","Value":""}],)"
              R"("537":[{"Tag":25,"Data":"a3c=","Value":"kw"}]}}})");
}

// Only the members after the ten summary ones.
std::string decodedMembers(const DetailedInfo& info) {
    std::string json = toJSON(info);
    // The marker includes the zero, so this works only for an info whose WebP chunk count is 0.
    std::size_t at = json.find("\"webp_chunks\":0");
    // The result keeps the comma before the first decoded member and the final closing brace, so
    // the expected strings have both.
    return json.substr(at + std::string_view("\"webp_chunks\":0").size());
}

TEST(JSONRecords, DecodedRecordEdgeShapes) {
    struct Case {
        const char* name;
        DetailedInfo info;
        std::string want;
    };
    DetailedInfo emptyEXIF, emptyXMP, emptyIPTC, longXMP, sortedKeys;
    // Assigning an empty record differs from leaving it unset: the member is then written, with
    // empty contents.
    emptyEXIF.EXIFData = EXIFData{};
    emptyXMP.XMPData = XMPData{};
    emptyIPTC.IPTCData = IPTCData{};
    std::string packet = "<" + std::string(1999, 'a') + "&";  // 2001 bytes: written whole
    longXMP.XMPData = XMPData{packet};
    sortedKeys.IPTCData = IPTCData{};
    // Keys go in by number but must come out as 10, 1305, 2, 537. The single zero byte encodes to
    // "AA==".
    for (std::uint16_t key : {2, 10, 537, 1305}) sortedKeys.IPTCData->Records[key] = {IPTCRecord{7, {0}, ""}};

    // The table copies each info, so all of them must be filled in before this point.
    const Case cases[] = {
        {"no directories", emptyEXIF,
         R"(,"exif_data":{"ByteOrder":{},"IFDs":[],"GPSInfo":null,"ExifIFD":null,"InteropIFD":null}})"},
        {"empty packet", emptyXMP, R"(,"xmp_data":{"RawXML":""}})"},
        {"empty dataset map", emptyIPTC, R"(,"iptc_data":{"Records":{}}})"},
        {"long packet never cut", longXMP, R"(,"xmp_data":{"RawXML":"\u003c)" + std::string(1999, 'a') + R"(\u0026"}})"},
        {"keys sorted as text", sortedKeys,
         R"(,"iptc_data":{"Records":{"10":[{"Tag":7,"Data":"AA==","Value":""}],)"
         R"("1305":[{"Tag":7,"Data":"AA==","Value":""}],"2":[{"Tag":7,"Data":"AA==","Value":""}],)"
         R"("537":[{"Tag":7,"Data":"AA==","Value":""}]}}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(decodedMembers(c.info), c.want) << c.name;
}

}  // namespace
}  // namespace quorlix::cli
