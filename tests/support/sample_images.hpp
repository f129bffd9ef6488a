// Small images that carry the metadata a camera, an editor and a phone leave
// behind, for the sample generator and for end-to-end tests of the reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg_builder.hpp"
#include "png_builder.hpp"
#include "tiff_builder.hpp"
#include "webp_builder.hpp"

namespace samples {

using Bytes = std::vector<std::uint8_t>;

inline const std::string kXMP =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator><rdf:Seq><rdf:li>Sample Author</rdf:li>"
    "</rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// EXIF as a camera with a GPS receiver writes it: device, owner, serial
// number, time and position. WebP and PNG hold the TIFF data as it stands; a
// JPEG APP1 segment puts the EXIF identifier in front (payload()).
inline tiff::Builder sampleEXIF() {
    using tiff::Builder;
    Builder b(tiff::Order::Big);
    std::uint32_t ifd0 = b.ifd({Builder::ascii(0x010F, "Quorlix Sample Camera"), Builder::ascii(0x0110, "QS-1"),
                                Builder::ascii(0x0132, "2026:12:16 09:30:00"), Builder::ascii(0x013B, "Sample Author"),
                                Builder::pointer(0x8769, 0), Builder::pointer(0x8825, 0)});
    std::uint32_t exif = b.ifd({Builder::ascii(0x9003, "2026:12:16 09:30:00"), Builder::ascii(0xA431, "SN-0042-7731"),
                                b.rational(0x829A, 1, 250)});
    std::uint32_t gps = b.ifd({Builder::ascii(0x0001, "N"),
                               {0x0002, tiff::RATIONAL, 3, b.rationals({{48, 1}, {51, 1}, {2904, 100}}), std::nullopt},
                               Builder::ascii(0x0003, "E"),
                               {0x0004, tiff::RATIONAL, 3, b.rationals({{2, 1}, {17, 1}, {4012, 100}}), std::nullopt}});
    b.setField(ifd0, 4, exif);
    b.setField(ifd0, 5, gps);
    return b;
}

// A Photoshop image resource block holding IPTC datasets.
inline Bytes sampleIPTC() {
    Bytes iim;
    auto dataset = [&iim](std::uint8_t number, std::string_view value) {
        iim.insert(iim.end(), {0x1C, 0x02, number, 0x00, static_cast<std::uint8_t>(value.size())});
        iim.insert(iim.end(), value.begin(), value.end());
    };
    dataset(80, "Sample Author");
    dataset(90, "Sampleton");
    dataset(120, "A sample picture with a location in it");
    if (iim.size() % 2) iim.push_back(0);

    Bytes out = jpeg::bytes(std::string_view("Photoshop 3.0\0" "8BIM\x04\x04\0\0", 22));
    std::uint32_t n = static_cast<std::uint32_t>(iim.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), iim.begin(), iim.end());
    return out;
}

// A baseline JPEG that decodes to a grey 64x48 picture: every block is a zero
// DC difference and an end-of-block, each coded by a one-bit code.
inline Bytes sampleJPEG() {
    using namespace jpeg;
    Bytes dqt{0x00};
    dqt.insert(dqt.end(), 64, 0x01);
    auto table = [](std::uint8_t classAndId) {
        Bytes t{classAndId, 0x01};
        t.insert(t.end(), 15, 0x00);
        t.push_back(0x00);  // the one symbol: DC category 0, or AC end-of-block
        return t;
    };
    Bytes xmp = bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
    xmp.insert(xmp.end(), kXMP.begin(), kXMP.end());
    constexpr std::size_t blocks = (64 / 8) * (48 / 8);
    Bytes scan(blocks * 2 / 8, 0x00);
    return concat({soi(), segment(APP0, jfifPayload()), segment(APP1, sampleEXIF().payload()), segment(APP1, xmp),
                   segment(APP13, sampleIPTC()), segment(COM, "Shot by Sample Author at home"), segment(DQT, dqt),
                   segment(SOF0, Bytes{0x08, 0x00, 48, 0x00, 64, 0x01, 0x01, 0x11, 0x00}),
                   segment(DHT, table(0x00)), segment(DHT, table(0x10)),
                   segment(SOS, Bytes{0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}), scan, eoi()});
}

// A WebP as an editor saves it: VP8X announcing an ICC profile, EXIF and XMP,
// then the three chunks around the picture.
inline Bytes sampleWebP() {
    using namespace webp;
    return file({vp8x(FlagICC | FlagEXIF | FlagXMP, 64, 48), chunk("ICCP", bytes("sample ICC profile")),
                 vp8lSolid(64, 48, 0xff2a7fd4), chunk("EXIF", sampleEXIF().tiffData()), chunk("XMP ", bytes(kXMP))});
}

// A PNG as an editor saves it: EXIF, an ICC profile, the three kinds of text
// chunk (one holding XMP) and the last-modification time.
inline Bytes samplePNG() {
    using namespace png;
    return file({ihdr(64, 48), iccp("Sample display profile"), chunk("eXIf", sampleEXIF().tiffData()),
                 text("Author", "Sample Author"), ztxt("Comment", "Taken in the sample garden"),
                 itxt("XML:com.adobe.xmp", kXMP), timestamp(2026, 12, 16), idatGray(64, 48, 0x80), iend()});
}

}  // namespace samples
