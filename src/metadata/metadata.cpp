// EXIF (TIFF directory), XMP and IPTC decoders for detailed inspection, the
// one-line rendering of directory entry values, and the tag-name tables.
#include "metadata/metadata.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "core/bytes.hpp"
#include "report/quote.hpp"

namespace quorlix {

// ---- tag names ----------------------------------------------------------------

namespace {

// Rows run in ascending tag order and no tag number occurs twice. The name CFAPattern does, under
// 0x828E and 0xA302, so a name does not identify a tag.
constexpr TagNameMap::Entry exifTagEntries[] = {
    {0x0100, "ImageWidth"},
    {0x0101, "ImageLength"},
    {0x0102, "BitsPerSample"},
    {0x0103, "Compression"},
    {0x0106, "PhotometricInterpretation"},
    {0x010E, "ImageDescription"},
    {0x010F, "Make"},
    {0x0110, "Model"},
    {0x0111, "StripOffsets"},
    {0x0112, "Orientation"},
    {0x0115, "SamplesPerPixel"},
    {0x0116, "RowsPerStrip"},
    {0x0117, "StripByteCounts"},
    {0x011A, "XResolution"},
    {0x011B, "YResolution"},
    {0x011C, "PlanarConfiguration"},
    {0x0128, "ResolutionUnit"},
    {0x012D, "TransferFunction"},
    {0x0131, "Software"},
    {0x0132, "DateTime"},
    {0x013B, "Artist"},
    {0x013E, "WhitePoint"},
    {0x013F, "PrimaryChromaticities"},
    {0x0140, "ColorMap"},
    {0x0156, "TransferRange"},
    {0x0211, "YCbCrCoefficients"},
    {0x0212, "YCbCrSubSampling"},
    {0x0213, "YCbCrPositioning"},
    {0x0214, "ReferenceBlackWhite"},
    {0x828D, "CFARepeatPatternDim"},
    {0x828E, "CFAPattern"},
    {0x828F, "BatteryLevel"},
    {0x8298, "Copyright"},
    {0x829A, "ExposureTime"},
    {0x829D, "FNumber"},
    {0x83BB, "IPTC/NAA"},
    {0x8769, "ExifOffset"},
    {0x8773, "InterColorProfile"},
    {0x8822, "ExposureProgram"},
    {0x8824, "SpectralSensitivity"},
    {0x8825, "GPSInfo"},
    {0x8827, "ISOSpeedRatings"},
    {0x8828, "OECF"},
    {0x9000, "ExifVersion"},
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9101, "ComponentsConfiguration"},
    {0x9102, "CompressedBitsPerPixel"},
    {0x9201, "ShutterSpeedValue"},
    {0x9202, "ApertureValue"},
    {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"},
    {0x9205, "MaxApertureValue"},
    {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"},
    {0x9208, "LightSource"},
    {0x9209, "Flash"},
    {0x920A, "FocalLength"},
    {0x9214, "SubjectArea"},
    {0x927C, "MakerNote"},
    {0x9286, "UserComment"},
    {0xA000, "FlashPixVersion"},
    {0xA001, "ColorSpace"},
    {0xA002, "PixelXDimension"},
    {0xA003, "PixelYDimension"},
    {0xA004, "RelatedSoundFile"},
    {0xA005, "InteroperabilityIFDPointer"},
    {0xA20B, "FlashEnergy"},
    {0xA20C, "SpatialFrequencyResponse"},
    {0xA20E, "FocalPlaneXResolution"},
    {0xA20F, "FocalPlaneYResolution"},
    {0xA210, "FocalPlaneResolutionUnit"},
    {0xA214, "SubjectLocation"},
    {0xA215, "ExposureIndex"},
    {0xA217, "SensingMethod"},
    {0xA300, "FileSource"},
    {0xA301, "SceneType"},
    {0xA302, "CFAPattern"},
    {0xA401, "CustomRendered"},
    {0xA402, "ExposureMode"},
    {0xA403, "WhiteBalance"},
    {0xA404, "DigitalZoomRatio"},
    {0xA405, "FocalLengthIn35mmFilm"},
    {0xA406, "SceneCaptureType"},
    {0xA407, "GainControl"},
    {0xA408, "Contrast"},
    {0xA409, "Saturation"},
    {0xA40A, "Sharpness"},
    {0xA40B, "DeviceSettingDescription"},
    {0xA40C, "SubjectDistanceRange"},
    {0xA420, "ImageUniqueID"},
    {0xA430, "CameraOwnerName"},
    {0xA431, "BodySerialNumber"},
    {0xA432, "LensSpecification"},
    {0xA433, "LensMake"},
    {0xA434, "LensModel"},
    {0xA435, "LensSerialNumber"},
    {0xA500, "Gamma"},
};

// GPS entries have a number space of their own that starts at 0. Interoperability entries also use
// low numbers such as 0x0001, so merging the two tables would let one directory's tags pick up the
// other's names.
constexpr TagNameMap::Entry gpsTagEntries[] = {
    {0x0000, "GPSVersionID"},
    {0x0001, "GPSLatitudeRef"},
    {0x0002, "GPSLatitude"},
    {0x0003, "GPSLongitudeRef"},
    {0x0004, "GPSLongitude"},
    {0x0005, "GPSAltitudeRef"},
    {0x0006, "GPSAltitude"},
    {0x0007, "GPSTimeStamp"},
    {0x0008, "GPSSatellites"},
    {0x0009, "GPSStatus"},
    {0x000A, "GPSMeasureMode"},
    {0x000B, "GPSDOP"},
    {0x000C, "GPSSpeedRef"},
    {0x000D, "GPSSpeed"},
    {0x000E, "GPSTrackRef"},
    {0x000F, "GPSTrack"},
    {0x0010, "GPSImgDirectionRef"},
    {0x0011, "GPSImgDirection"},
    {0x0012, "GPSMapDatum"},
    {0x0013, "GPSDestLatitudeRef"},
    {0x0014, "GPSDestLatitude"},
    {0x0015, "GPSDestLongitudeRef"},
    {0x0016, "GPSDestLongitude"},
    {0x0017, "GPSDestBearingRef"},
    {0x0018, "GPSDestBearing"},
    {0x0019, "GPSDestDistanceRef"},
    {0x001A, "GPSDestDistance"},
    {0x001B, "GPSProcessingMethod"},
    {0x001C, "GPSAreaInformation"},
    {0x001D, "GPSDateStamp"},
    {0x001E, "GPSDifferential"},
};

}  // namespace

// constinit makes the build fail if either table would need code at startup, so static
// initialisers in other files can use the names whatever order they run in.
constinit const TagNameMap exifTagNames{exifTagEntries};
constinit const TagNameMap gpsTagNames{gpsTagEntries};

// ---- value formatting -----------------------------------------------------------

namespace {

// TIFF 6.0 field type codes.
enum TIFFType : std::uint16_t {
    TypeByte = 1,
    TypeASCII = 2,
    TypeShort = 3,
    TypeLong = 4,
    TypeRational = 5,
    // SBYTE, SSHORT, FLOAT and DOUBLE have no case in appendNumber; formatValue shows them as a
    // byte count. The two integer types among them still matter to pointerValue.
    TypeSByte = 6,
    TypeUndefined = 7,
    TypeSShort = 8,
    TypeSLong = 9,
    TypeSRational = 10,
    TypeFloat = 11,
    TypeDouble = 12,
};

// Callers guarantee [off, off + 2) and [off, off + 4) lie inside `v`.
std::uint16_t readU16(ByteView v, std::size_t off, ByteOrder order) noexcept {
    // The optional is dereferenced unchecked, so a caller that breaks the guarantee above gets
    // undefined behaviour, not an error. The bytes 01 02 give 258 in big-endian order and 513 in
    // little-endian order.
    return order == ByteOrder::BigEndian ? *loadU16BE(v, off) : *loadU16LE(v, off);
}

std::uint32_t readU32(ByteView v, std::size_t off, ByteOrder order) noexcept {
    return order == ByteOrder::BigEndian ? *loadU32BE(v, off) : *loadU32LE(v, off);
}

template <typename Int>
void appendInt(std::string& out, Int value) {
    // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room and
    // `ec` needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// "%.4f" without the locale: to_chars rounds the exact binary value to
// nearest, ties to even, as printf does.
void appendFixed4(std::string& out, double value) {
    // The values come from appendRational, where the longest result is -2147483648.0000 at 16
    // characters, far below the buffer size.
    char buf[64];
#ifdef QUORLIX_PORTABLE
    // The WebAssembly C++ library has no floating-point to_chars; its printf
    // rounds the same way and never changes locale.
    const int len = std::snprintf(buf, sizeof buf, "%.4f", value);
    // A negative length means snprintf failed; nothing is appended then, since casting it to
    // size_t would ask for a huge copy.
    out.append(buf, static_cast<std::size_t>(len > 0 ? len : 0));
#else
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
    out.append(buf, end);
#endif
}

void appendRational(std::string& out, ByteView v, std::size_t off, bool isSigned, ByteOrder order) {
    // Numerator and denominator are adjacent 32-bit words, so eight bytes must be readable at
    // `off`. formatValue ensures this by dividing the view's size by the type size.
    std::uint32_t num = readU32(v, off, order);
    std::uint32_t den = readU32(v, off + 4, order);
    // Dividing by zero would print as infinity or NaN. Showing the numerator keeps what was
    // stored: 5 over 0 becomes "5/0".
    if (den == 0) {
        if (isSigned)
            appendInt(out, static_cast<std::int32_t>(num));
        else
            appendInt(out, num);
        out += "/0";
    } else if (isSigned) {
        // Each word is reinterpreted as signed before it is widened. The words 0xFFFFFFFF and 3
        // give -1/3, shown as "-0.3333"; widened as unsigned they would give 1431655765.0000.
        appendFixed4(out, static_cast<double>(static_cast<std::int32_t>(num)) /
                              static_cast<double>(static_cast<std::int32_t>(den)));
    } else {
        appendFixed4(out, static_cast<double>(num) / static_cast<double>(den));
    }
}

// One value of a numeric type at `off`.
void appendNumber(std::string& out, ByteView v, std::size_t off, std::uint16_t type, ByteOrder order) {
    switch (type) {
        case TypeByte:
        case TypeUndefined: appendInt(out, unsigned{v[off]}); break;
        case TypeShort: appendInt(out, readU16(v, off, order)); break;
        case TypeLong: appendInt(out, readU32(v, off, order)); break;
        case TypeSLong: appendInt(out, static_cast<std::int32_t>(readU32(v, off, order))); break;
        case TypeRational: appendRational(out, v, off, false, order); break;
        case TypeSRational: appendRational(out, v, off, true, order); break;
        // Not reached from formatValue, which lets through just the types listed above. A type
        // added to its list needs a case here too, or its values come out as empty text between
        // separators.
        default: break;
    }
}

// Widest text of one value, with its ", " separator; used to reserve once.
constexpr std::size_t widestNumber(std::uint16_t type) noexcept {
    // Counted with the separator: "255, " is 5, "65535, " is 7 and "-2147483648, " is 13. The
    // longest rational, "-2147483648.0000, ", is 18 and fits in the 24 allowed. A figure that is
    // too small would cost a reallocation, not correctness.
    switch (type) {
        case TypeByte:
        case TypeUndefined: return 5;
        case TypeShort: return 7;
        case TypeRational:
        case TypeSRational: return 24;
        default: return 13;
    }
}

std::string formatASCII(ByteView value) {
    // Trims just the zeros at the end. A zero between characters stays and is handed to quoteText,
    // and a value made up of zeros becomes an empty string before quoting.
    std::size_t end = value.size();
    while (end > 0 && value[end - 1] == 0) --end;
    return quoteText(std::string_view(reinterpret_cast<const char*>(value.data()), end));
}

}  // namespace

// Sizes entries for display and for the value budget. The codes above 12 that pointerValue accepts
// count as one byte here; it works out their width itself and does not call this function.
std::uint32_t getTypeSize(std::uint16_t type) noexcept {
    switch (type) {
        case TypeShort:
        case TypeSShort: return 2;
        case TypeLong:
        case TypeSLong:
        case TypeFloat: return 4;
        case TypeRational:
        case TypeSRational:
        case TypeDouble: return 8;
        default: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED and unknown codes
    }
}

std::string formatValue(ByteView value, std::uint16_t type, std::uint32_t count, ByteOrder order) {
    // Comes ahead of the type switch, so an entry with no values gives empty text whatever its
    // type, not a quoted empty string or a byte count.
    if (count == 0) return {};
    switch (type) {
        case TypeByte:
        case TypeShort:
        case TypeLong:
        case TypeRational:
        case TypeUndefined:
        case TypeSLong:
        case TypeSRational: break;
        case TypeASCII: return formatASCII(value);
        default: {
            std::string out = "[";
            appendInt(out, value.size());
            out += " bytes]";
            return out;
        }
    }

    std::size_t size = getTypeSize(type);
    // Both limits are needed. An inline value arrives as the whole 4-byte field, so one SHORT has
    // room for 4 / 2 = 2 values and the count cuts that to 1. In the other direction, a count
    // larger than the view can hold must not lead to reads past its end.
    std::size_t shown = std::min<std::size_t>(count, value.size() / size);
    std::string out;
    // The reservation grows with the bytes actually present, not with the count the file claims.
    out.reserve(shown * widestNumber(type));
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        appendNumber(out, value, i * size, type, order);
    }
    return out;
}

// ---- EXIF -------------------------------------------------------------------------

namespace {

// A TIFF header: byte-order mark, the number 42, the offset of IFD0.
constexpr std::size_t TIFFHeaderSize = 8;
// Read in the order the "II" or "MM" mark has just chosen, so it also confirms that mark: the
// bytes 2A 00 are 42 in little-endian order but 10752 in big-endian order.
constexpr std::uint16_t TIFFMagic = 42;
// Tag (2 bytes), type (2), count (4), then a 4-byte field that holds either the value itself or
// the offset of it.
constexpr std::size_t IFDEntrySize = 12;
// readDirectory does not descend by itself, and followPointers passes depth 0. The bound therefore
// acts on the depth handed to parseIFD or parseIFDWithOrder: 10 is still read, 11 is refused.
constexpr int MaxIFDDepth = 10;

// IFD0 entries that point at the other directories.
constexpr std::uint16_t TagExifPointer = 0x8769;
constexpr std::uint16_t TagGPSPointer = 0x8825;
constexpr std::uint16_t TagInteropPointer = 0xA005;

// Bytes of out-of-line values one decode may format, per byte of TIFF data.
// Honest files format each value byte once; without a limit every entry of a
// 64 KiB segment could point at the same bytes and expand it to gigabytes of
// text. Values past the limit show as "[offset=... size=...]".
constexpr std::uint64_t ValueBytesPerTIFFByte = 4;

// For example, 1000 bytes of TIFF data allow 4000 bytes of out-of-line values.
std::uint64_t valueBudget(ByteView tiff) noexcept { return ValueBytesPerTIFFByte * tiff.size(); }

ParsedEXIF exifFailure(std::string message) { return {{}, Error::New(std::move(message))}; }

// Needs twelve readable bytes at `at`, which readDirectory checks for the whole table beforehand.
// It has no failure result: a value that cannot be shown becomes a placeholder, so one bad entry
// does not cost the directory its others. `budget` is reduced in place and carries over to the
// next entry.
IFDEntry readEntry(ByteView tiff, std::size_t at, ByteOrder order, std::uint64_t& budget) {
    IFDEntry entry;
    entry.TagID = readU16(tiff, at, order);
    entry.Type = readU16(tiff, at + 2, order);
    entry.Count = readU32(tiff, at + 4, order);
    entry.Offset = readU32(tiff, at + 8, order);
    // The raw bytes are kept because Offset has already been read as one 32-bit number. A
    // big-endian SHORT 5 is stored as 00 05 00 00, which makes Offset 327680; pointerValue
    // recovers the 5 from this copy.
    std::copy_n(tiff.begin() + static_cast<std::ptrdiff_t>(at), IFDEntrySize, entry.RawData.begin());

    // At most 8 * (2^32 - 1): fits in 64 bits.
    std::uint64_t size = std::uint64_t{getTypeSize(entry.Type)} * entry.Count;
    // Up to four bytes sit in the entry itself and cost no budget: two SHORTs (4 bytes) are
    // inline, three (6 bytes) are at the offset. A count of 0 also lands here and gives empty
    // text.
    if (size <= 4) {
        entry.Value = formatValue(tiff.subspan(at + 8, 4), entry.Type, entry.Count, order);
    } else if (inBounds(tiff.size(), entry.Offset, size) && size <= budget) {
        // The condition has already shown size <= budget, so the unsigned subtraction cannot wrap.
        // With 4000 bytes allowed, four 900-byte values leave 400; a fifth is shown as a
        // placeholder, yet a later 100-byte value still fits.
        budget -= size;
        entry.Value = formatValue(tiff.subspan(entry.Offset, static_cast<std::size_t>(size)), entry.Type,
                                  entry.Count, order);
    } else {
        // Stands for two cases alike: a value that reaches outside the TIFF data and one that
        // exceeds the remaining budget.
        entry.Value = "[offset=";
        appendInt(entry.Value, entry.Offset);
        entry.Value += " size=";
        appendInt(entry.Value, size);
        entry.Value += "]";
    }
    return entry;
}

// One directory, its entries' values formatted within the caller's budget.
ParsedIFD readDirectory(ByteView tiff, std::uint32_t offset, ByteOrder order, int depth, std::uint64_t& budget) {
    if (depth > MaxIFDDepth) return {{}, Error::New("IFD nesting too deep")};
    // Must precede the read of the entry count, because readU16 does no check of its own.
    if (!inBounds(tiff.size(), offset, 2)) return {{}, Error::New("IFD offset out of bounds")};
    std::size_t count = readU16(tiff, offset, order);
    std::size_t first = std::size_t{offset} + 2;
    // The whole table is checked once, at most 65535 * 12 = 786420 bytes, which gives readEntry
    // its precondition and bounds the reservation below. A table cut short is refused outright,
    // not read in part.
    if (!inBounds(tiff.size(), first, count * IFDEntrySize)) return {{}, Error::New("IFD entries out of bounds")};

    IFD ifd;
    ifd.Entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        ifd.Entries.push_back(readEntry(tiff, first + i * IFDEntrySize, order, budget));
    // The offset of a following directory, which TIFF stores after the entries, is not read, so a
    // chain of directories is not followed.
    return {std::move(ifd), Error()};
}

// Fills `slot` from the pointer entries of IFD0 with tag `tag`. A later
// pointer replaces an earlier one and a directory that fails to read is
// dropped, so the result is the last pointed-at directory that reads: the
// search runs backwards and stops there, reading one directory however many
// pointers IFD0 repeats.
void followPointers(ByteView tiff, const IFD& ifd0, std::uint16_t tag, ByteOrder order, std::uint64_t& budget,
                    std::optional<IFD>& slot) {
    // With pointers to A, B and C in that order and C unreadable, C is tried, B is taken and A is
    // not read. The failed attempt costs no budget, because readDirectory makes its checks before
    // it formats an entry. If none reads, `slot` is left as it was.
    for (auto it = ifd0.Entries.rbegin(); it != ifd0.Entries.rend(); ++it) {
        if (it->TagID != tag) continue;
        std::optional<std::uint32_t> at = pointerValue(tiff, *it, order);
        if (!at || *at >= tiff.size()) continue;
        if (ParsedIFD parsed = readDirectory(tiff, *at, order, 0, budget); !parsed.error) {
            slot = std::move(parsed.ifd);
            return;
        }
    }
}

}  // namespace

// Gives the directory offset an entry holds, or nothing when it cannot be one. It accepts any
// integer type, not just LONG, and works from RawData, so the formatted Value and the budget have
// no influence on whether a pointer is followed.
std::optional<std::uint32_t> pointerValue(ByteView tiff, const IFDEntry& e, ByteOrder order) noexcept {
    // These codes lie outside the TIFF 6.0 set in TIFFType, so they are known here alone.
    constexpr std::uint16_t TypeIFD = 13, TypeLong8 = 16, TypeSLong8 = 17, TypeIFD8 = 18;
    if (e.Count != 1) return std::nullopt;
    const ByteView inline4 = ByteView(e.RawData).subspan(8, 4);
    std::int64_t value = 0;
    switch (e.Type) {
        // A value shorter than the field is stored at its start in both byte orders, so the narrow
        // types are read from position 0.
        case TypeByte: value = inline4[0]; break;
        // The signed cases sign-extend into the 64-bit `value`, so a stored 0xFF becomes -1 and is
        // refused by the range check at the end instead of passing as 255.
        case TypeSByte: value = static_cast<std::int8_t>(inline4[0]); break;
        case TypeShort: value = readU16(inline4, 0, order); break;
        case TypeSShort: value = static_cast<std::int16_t>(readU16(inline4, 0, order)); break;
        case TypeLong:
        case TypeIFD: value = readU32(inline4, 0, order); break;
        case TypeSLong: value = static_cast<std::int32_t>(readU32(inline4, 0, order)); break;
        case TypeLong8:
        case TypeSLong8:
        case TypeIFD8: {
            // Eight bytes do not fit in the entry: the field points at them.
            if (!inBounds(tiff.size(), e.Offset, 8)) return std::nullopt;
            // The more significant half comes first in big-endian data and second in little-endian
            // data. The little-endian bytes 1A 00 00 00 00 00 00 00 give low = 26 and high = 0.
            const std::uint64_t high = readU32(tiff, e.Offset + (order == ByteOrder::BigEndian ? 0 : 4), order);
            const std::uint64_t low = readU32(tiff, e.Offset + (order == ByteOrder::BigEndian ? 4 : 0), order);
            // Offsets here are 32-bit, so a value that needs the upper half is refused, not
            // truncated. This also turns away negative SLONG8 values, whose upper half is nonzero.
            if (high != 0) return std::nullopt;
            value = static_cast<std::int64_t>(low);
            break;
        }
        default: return std::nullopt;
    }
    if (value < 0 || value > std::int64_t{UINT32_MAX}) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

ParsedIFD parseIFDWithOrder(ByteView tiff, std::uint32_t offset, ByteOrder order, int depth) {
    // Each call starts with a full budget. parseEXIF calls readDirectory directly instead, so that
    // its directories share one.
    std::uint64_t budget = valueBudget(tiff);
    return readDirectory(tiff, offset, order, depth, budget);
}

// The depth and offset checks are those of parseIFDWithOrder.
ParsedIFD parseIFD(ByteView tiff, std::uint32_t offset, ByteOrder order, int depth) {
    return parseIFDWithOrder(tiff, offset, order, depth);
}

ParsedEXIF parseEXIF(ByteView payload) {
    // Room for the identifier and the two-byte order mark. The full header is checked separately
    // below, so a payload of 8 to 13 bytes that has the identifier fails with the TIFF message.
    if (payload.size() < 8) return exifFailure("EXIF payload too short");
    if (!hasPrefix(payload, EXIFIdentifier)) return exifFailure("not an EXIF payload");
    // Offsets in the TIFF data count from the byte-order mark, not from the start of the payload,
    // so everything below works on this view. Offset 8, for instance, is payload byte 14.
    ByteView tiff = payload.subspan(EXIFIdentifier.size());
    if (tiff.size() < TIFFHeaderSize) return exifFailure("TIFF header too short");

    ByteOrder order;
    if (hasPrefix(tiff, "II"))
        order = ByteOrder::LittleEndian;
    else if (hasPrefix(tiff, "MM"))
        order = ByteOrder::BigEndian;
    else
        return exifFailure("invalid TIFF byte order marker");
    if (readU16(tiff, 2, order) != TIFFMagic) return exifFailure("invalid TIFF magic number");
    std::uint32_t ifd0Offset = readU32(tiff, 4, order);
    if (ifd0Offset >= tiff.size()) return exifFailure("invalid first IFD offset");

    EXIFData data;
    data.ByteOrder = order;
    // One budget serves all the directories, in reading order: IFD0 first, then Exif, GPS and
    // Interoperability. Giving each its own would multiply the text that repeated references can
    // produce.
    std::uint64_t budget = valueBudget(tiff);
    ParsedIFD ifd0 = readDirectory(tiff, ifd0Offset, order, 0, budget);
    // IFD0 is required, so its failure fails the decode. The directories it points at are
    // optional, and a bad one merely leaves its slot empty.
    if (ifd0.error) return {{}, ifd0.error};
    data.IFDs.push_back(std::move(ifd0.ifd));

    // Only IFD0 is searched for pointers.
    const IFD& first = data.IFDs.front();
    // `first` refers to an element inside data.IFDs, so nothing may be appended to that vector
    // while these calls run; a reallocation would leave the reference dangling.
    followPointers(tiff, first, TagExifPointer, order, budget, data.ExifIFD);
    followPointers(tiff, first, TagGPSPointer, order, budget, data.GPSInfo);
    followPointers(tiff, first, TagInteropPointer, order, budget, data.InteropIFD);
    return {std::move(data), Error()};
}

// ---- XMP and IPTC ---------------------------------------------------------------

ParsedXMP parseXMP(ByteView payload) {
    // An extended XMP payload begins with a different signature and is refused here.
    if (!hasPrefix(payload, XMPSignature)) return {{}, Error::New("not an XMP payload")};
    ByteView packet = payload.subspan(XMPSignature.size());
    std::size_t end = packet.size();
    while (end > 0 && packet[end - 1] == 0) --end;
    XMPData data;
    // The bytes are copied as they stand, with no check that they are well-formed XML. A packet
    // that is empty or made up of zeros gives an empty RawXML, not an error.
    data.RawXML.assign(reinterpret_cast<const char*>(packet.data()), end);
    return {std::move(data), Error()};
}

namespace {

// An IIM dataset: tag marker, record number, dataset number, 16-bit length.
constexpr std::uint8_t IPTCTagMarker = 0x1C;
constexpr std::size_t IPTCHeaderSize = 5;

}  // namespace

// Damaged input is not reported as an error; the result holds whatever datasets were found,
// possibly none. For example, 1C 02 19 00 03 "cat" is record 2, dataset 25, length 3; it is filed
// under 2 * 256 + 25 = 537, and the scan moves on 8 bytes.
ParsedIPTC parseIPTC(ByteView payload) {
    IPTCData data;
    // Any marker byte starts a dataset, wherever it stands; other bytes are
    // skipped one at a time.
    for (std::size_t p = 0; inBounds(payload.size(), p, IPTCHeaderSize);) {
        if (payload[p] != IPTCTagMarker) {
            // Stepping bytewise carries the scan over whatever wraps the datasets, such as
            // Photoshop resource headers, without having to parse it.
            ++p;
            continue;
        }
        std::uint8_t record = payload[p + 1];
        std::uint8_t dataset = payload[p + 2];
        std::size_t length = *loadU16BE(payload, p + 3);
        std::size_t start = p + IPTCHeaderSize;
        // A dataset that claims more bytes than remain ends the scan; those already collected are
        // kept.
        if (!inBounds(payload.size(), start, length)) break;

        IPTCRecord rec;
        rec.Tag = dataset;
        // Data keeps the exact bytes, while Value below leaves out each zero byte, inner ones
        // included, so the two can differ in length.
        rec.Data.assign(payload.begin() + static_cast<std::ptrdiff_t>(start),
                        payload.begin() + static_cast<std::ptrdiff_t>(start + length));
        rec.Value.reserve(length);
        for (std::uint8_t b : rec.Data)
            if (b != 0) rec.Value.push_back(static_cast<char>(b));
        // Datasets may repeat, as keywords do, so each key holds a list in file order. The largest
        // key, 255 * 256 + 255 = 65535, still fits in 16 bits.
        data.Records[static_cast<std::uint16_t>(record * 256 + dataset)].push_back(std::move(rec));
        // Jumping past the data keeps a 0x1C inside a value from being taken for a new dataset.
        // With a length of 0 the position still moves on by the 5-byte header, so the loop always
        // ends.
        p = start + length;
    }
    return {std::move(data), Error()};
}

}  // namespace quorlix
