// Builds JPEG files for tests out of markers and segments. The tables and the
// scan are placeholders with the right shape: the walkers never decode them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace jpeg {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

enum : std::uint8_t {
    TEM = 0x01,
    SOF0 = 0xC0,
    DHT = 0xC4,
    RST0 = 0xD0,
    SOI = 0xD8,
    EOI = 0xD9,
    SOS = 0xDA,
    DQT = 0xDB,
    APP0 = 0xE0,
    APP1 = 0xE1,
    APP2 = 0xE2,
    APP3 = 0xE3,
    APP11 = 0xEB,
    APP12 = 0xEC,
    APP13 = 0xED,
    APP14 = 0xEE,
    COM = 0xFE,
};

// A marker with no length field: FF and the code.
inline Bytes marker(std::uint8_t code) { return {0xFF, code}; }
inline Bytes soi() { return marker(SOI); }
inline Bytes eoi() { return marker(EOI); }

// A segment: marker, big-endian length counting itself, payload.
inline Bytes segment(std::uint8_t code, const Bytes& payload) {
    std::size_t length = payload.size() + 2;
    Bytes out{0xFF, code, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
inline Bytes segment(std::uint8_t code, std::string_view payload) { return segment(code, bytes(payload)); }

// A marker and a length field that declares `length` whatever follows.
inline Bytes segmentHeader(std::uint8_t code, std::uint16_t length) {
    return {0xFF, code, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// `n` fill bytes (0xFF) in front of a marker or segment.
inline Bytes withFill(std::size_t n, const Bytes& markerOrSegment) {
    Bytes out(n, 0xFF);
    out.insert(out.end(), markerOrSegment.begin(), markerOrSegment.end());
    return out;
}

// Payloads the cleaning recognises or must leave alone.
inline Bytes exifPayload() {
    Bytes out{'E', 'x', 'i', 'f', 0, 0};
    out.insert(out.end(), {'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return out;
}
inline Bytes xmpPayload() {
    Bytes out = bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
    Bytes packet = bytes("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}
inline Bytes extendedXMPPayload() {
    Bytes out = bytes(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35));
    out.insert(out.end(), 40, '0');
    return out;
}
inline Bytes iccPayload() {
    Bytes out = bytes(std::string_view("ICC_PROFILE\0\x01\x01", 14));
    out.insert(out.end(), 16, 0x11);
    return out;
}
inline Bytes jfifPayload() { return bytes(std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)); }

// Frame and table segments of a one-component 8x8 picture.
inline Bytes dqt() {
    Bytes payload{0x00};
    payload.insert(payload.end(), 64, 0x01);
    return segment(DQT, payload);
}
inline Bytes sof0() { return segment(SOF0, Bytes{0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00}); }
inline Bytes dht() {
    Bytes payload{0x00, 0x01};
    payload.insert(payload.end(), 15, 0x00);
    payload.push_back(0x00);
    return segment(DHT, payload);
}
inline Bytes sos() { return segment(SOS, Bytes{0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}); }

// Entropy-coded data with a stuffed zero, restart markers and a fill-byte
// pair, none of which ends the scan.
inline Bytes scanData() { return {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0xFF, 0xD7, 0x9A, 0xFF, 0xFF, 0xBC}; }

// The tables, frame and scan of a picture, from SOI to EOI, with `header`
// segments placed between SOI and the tables.
inline Bytes file(const std::vector<Bytes>& header) {
    Bytes out = soi();
    for (const Bytes& h : header) out.insert(out.end(), h.begin(), h.end());
    for (const Bytes& part : {dqt(), sof0(), dht(), sos(), scanData(), eoi()}) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace jpeg
