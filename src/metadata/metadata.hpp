// EXIF, XMP and IPTC decoders, EXIF value formatting and the tag-name tables.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// The offset a directory pointer entry (Exif, GPS, Interoperability) holds:
// one integer of any width and sign (BYTE, SHORT, LONG, their signed forms,
// IFD, LONG8, SLONG8, IFD8), as readers take them; nothing for another type,
// a count other than 1, a negative value or one past 32 bits.
std::optional<std::uint32_t> pointerValue(ByteView tiff, const IFDEntry& entry, ByteOrder order) noexcept;

// Keeps the packet after XMPSignature, trailing zero bytes removed.
ParsedXMP parseXMP(ByteView payload);
// Scans an APP13 payload for IPTC IIM datasets.
ParsedIPTC parseIPTC(ByteView payload);

// A tag-name table: constant entries, made into a map the first time it is
// used as one, so a program that names no entry pays nothing at start.
class TagNameMap {
public:
    using Map = std::map<std::uint16_t, std::string_view>;
    using Entry = std::pair<std::uint16_t, std::string_view>;

    template <std::size_t N>
    constexpr explicit TagNameMap(const Entry (&entries)[N]) noexcept : entries_(entries) {}

    // The map, built once whichever thread asks first.
    const Map& map() const {
        std::call_once(built_, [this] { map_.emplace(entries_.begin(), entries_.end()); });
        return *map_;
    }
    operator const Map&() const { return map(); }

    Map::const_iterator find(std::uint16_t tag) const { return map().find(tag); }
    std::size_t count(std::uint16_t tag) const { return map().count(tag); }
    const std::string_view& at(std::uint16_t tag) const { return map().at(tag); }
    std::size_t size() const { return map().size(); }
    Map::const_iterator begin() const { return map().begin(); }
    Map::const_iterator end() const { return map().end(); }

private:
    std::span<const Entry> entries_;
    mutable std::once_flag built_;
    mutable std::optional<Map> map_;
};

// Tag number -> name, for IFD0, Exif and Interoperability entries.
extern const TagNameMap exifTagNames;
// Tag number -> name, for GPS entries.
extern const TagNameMap gpsTagNames;

}  // namespace quorlix
