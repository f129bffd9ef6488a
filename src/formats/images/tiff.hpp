// TIFF, BigTIFF, multi-page TIFF and DNG: cleaning in place and inspection.
//
// Every offset in a TIFF file is absolute, so cleaning moves nothing: the
// header and every directory stay where they are, and strip and tile data
// keep their bytes and their offsets. Each image directory (the pages of the
// chain and their SubIFDs) is rewritten where it stands with only the
// entries a reader needs to draw the picture, in their original order and
// bytes; the freed end of the table, the EXIF, GPS and interoperability
// directories and every value only a dropped entry pointed at are
// overwritten with zeros, unless a kept entry still points at those bytes.
// The output is exactly as long as the input. Camera raws other than DNG
// are refused: their maker notes hold what decoding needs.
#pragma once

#include <vector>

#include "engine/internal.hpp"

namespace quorlix {

// "II*\0", "MM\0*" (classic) or "II+\0", "MM\0+" (BigTIFF).
bool isTIFF(ByteView input) noexcept;

// The name of a camera raw format whose header is not a TIFF header but
// that is TIFF-based (Olympus ORF, Panasonic RW2), or empty.
std::string_view tiffBasedRawName(ByteView input) noexcept;

// `input` starts with a TIFF header.
CleanPlan planTIFF(const Context& ctx, ByteView input, const CleanOptions& options);

// Inspection; `detailed` also decodes the EXIF directories, XMP and IPTC
// of a classic TIFF.
DetailedInfoResult inspectTIFF(const Context& ctx, ByteView input, bool detailed);

// What the findings read from a TIFF or DNG file.
struct TIFFMetadata {
    bool dng = false;
    bool big = false;  // BigTIFF: `pages` stays empty
    ByteOrder order = ByteOrder::LittleEndian;
    // The image directories of a classic TIFF (the main chain's, then the
    // SubIFDs'), the first page first.
    std::vector<std::uint32_t> pages;
    // Reduced-resolution pictures after the first page: thumbnails in the
    // chain, which thorough cleaning leaves out, and previews in SubIFDs,
    // which it keeps. Width and height are 0 when not given.
    struct Preview {
        std::uint32_t width = 0, height = 0;
        bool removedByThorough = false;
    };
    std::vector<Preview> previews;
    std::vector<ByteView> xmp, iptc, jumbf;  // values of the XMP, IPTC and JUMBF tags
    std::vector<Bytes> photoshop;            // Photoshop resources with their signature first
};

// Fills `out` from the file's directories; fails as inspection does on a
// file it refuses.
Error readTIFFMetadata(const Context& ctx, ByteView input, TIFFMetadata& out);

}  // namespace quorlix
