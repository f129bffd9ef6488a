// EXIF, XMP and IPTC decoders, EXIF value formatting and the tag-name tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quorlix/quorlix.hpp"

namespace quorlix {

// "Exif" and two zero bytes: the start of an EXIF APP1 payload.
inline constexpr std::string_view EXIFIdentifier{"Exif\0\0", 6};
// The namespace name that starts a standard XMP APP1 payload, with its zero.
inline constexpr std::string_view XMPSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
// The start of an extended XMP APP1 payload, with its zero.
inline constexpr std::string_view XMPExtensionSignature{"http://ns.adobe.com/xmp/extension/\0", 35};

struct ParsedEXIF {
    EXIFData data;
    Error error;
};

struct ParsedIFD {
    IFD ifd;
    Error error;
};

struct ParsedXMP {
    XMPData data;
    Error error;
};

struct ParsedIPTC {
    IPTCData data;
    Error error;  // always empty
};

// Decodes an EXIF payload that starts with EXIFIdentifier.
ParsedEXIF parseEXIF(ByteView payload);
// Reads the directory at `offset` of the TIFF data (depth guard first).
ParsedIFD parseIFD(ByteView tiff, std::uint32_t offset, ByteOrder order, int depth);
ParsedIFD parseIFDWithOrder(ByteView tiff, std::uint32_t offset, ByteOrder order, int depth);
// Bytes per value of a TIFF field type; 1 for unknown types.
std::uint32_t getTypeSize(std::uint16_t type) noexcept;
// The values of one entry as one line of text.
std::string formatValue(ByteView value, std::uint16_t type, std::uint32_t count, ByteOrder order);

// Keeps the packet after XMPSignature, trailing zero bytes removed.
ParsedXMP parseXMP(ByteView payload);
// Scans an APP13 payload for IPTC IIM datasets.
ParsedIPTC parseIPTC(ByteView payload);

// Tag number -> name, for IFD0, Exif and Interoperability entries.
extern const std::map<std::uint16_t, std::string_view> exifTagNames;
// Tag number -> name, for GPS entries.
extern const std::map<std::uint16_t, std::string_view> gpsTagNames;

}  // namespace quorlix
