// EXIF orientation; see orientation.hpp.
#include "metadata/orientation.hpp"

#include "core/bytes.hpp"

namespace quorlix {

namespace {

constexpr std::uint16_t OrientationTag = 0x0112;
constexpr std::uint16_t TypeShort = 3;
constexpr std::size_t EntrySize = 12;

}  // namespace

// The byte-order mark picks the loaders for every later read, and the first Orientation entry
// settles the result, even when it is malformed.
std::optional<Orientation> readOrientation(ByteView tiff) noexcept {
    ByteOrder order;
    if (hasPrefix(tiff, std::string_view("II*\0", 4))) {
        order = ByteOrder::LittleEndian;
    } else if (hasPrefix(tiff, std::string_view("MM\0*", 4))) {
        order = ByteOrder::BigEndian;
    } else {
        return std::nullopt;
    }
    const bool little = order == ByteOrder::LittleEndian;
    auto u16 = [&](std::size_t off) { return little ? loadU16LE(tiff, off) : loadU16BE(tiff, off); };
    auto u32 = [&](std::size_t off) { return little ? loadU32LE(tiff, off) : loadU32BE(tiff, off); };

    auto ifd = u32(4);
    if (!ifd) return std::nullopt;
    // An empty directory gives a count of 0, so the loop is skipped and nothing is returned.
    auto count = u16(*ifd);
    if (!count) return std::nullopt;
    for (std::size_t i = 0; i < *count; ++i) {
        // The 2 steps over the entry count: with the directory at 8, entry 1 starts at 22. The sum
        // is 64-bit so that an offset near 2^32 cannot wrap round.
        const std::uint64_t entry = std::uint64_t{*ifd} + 2 + i * EntrySize;
        // This test covers all 12 bytes of the entry, which is why the reads below are
        // dereferenced unchecked.
        if (!inBounds(tiff.size(), entry, EntrySize)) return std::nullopt;
        const auto at = static_cast<std::size_t>(entry);
        if (*u16(at) != OrientationTag) continue;
        if (*u16(at + 2) != TypeShort || *u32(at + 4) != 1) return std::nullopt;
        // A SHORT fills the first two bytes of the four-byte value field in both byte orders.
        const std::uint16_t value = *u16(at + 8);
        if (value < 2 || value > 8) return std::nullopt;
        return Orientation{value, order};
    }
    return std::nullopt;
}

Bytes orientationTIFF(const Orientation& o) {
    // Values 2 to 8 fit in one byte; a larger one would lose its high bits here.
    const auto v = static_cast<std::uint8_t>(o.value);
    // Both layouts are an 8-byte header, a count of 1, one 12-byte entry and a zero next-directory
    // offset. The value's low byte is byte 18 here and byte 19 in the big-endian form.
    if (o.order == ByteOrder::LittleEndian)
        return {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03,
                0x00, 0x01, 0x00, 0x00, 0x00, v,    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return {0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00,
            0x03, 0x00, 0x00, 0x00, 0x01, 0x00, v,    0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

}  // namespace quorlix
