// HEIF, HEIC and AVIF: cleaning as an edit plan that moves no byte of image
// data, and inspection.
//
// Cleaning removes metadata items (EXIF, XMP) from the `meta` box, which is
// rebuilt with every other entry in its original order and field sizes and
// followed by a `free` box of exactly the size it lost, so every item offset
// and every sample offset of the file stays valid. The removed items' bytes
// are overwritten with zeros where they stand, and C2PA `uuid` boxes at the
// top level and XMP `uuid` boxes at the top level or inside `meta` become
// `free` boxes of the same size with zeroed bodies. Thorough cleaning also
// empties the names of the items it keeps.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/internal.hpp"
#include "formats/movies/box.hpp"

namespace quorlix {

// `input` is a file that bmffFamily() recognised as HEIF or AVIF.
CleanPlan planHEIF(const Context& ctx, ByteView input, const CleanOptions& options);

// Inspection; `detailed` also decodes the EXIF and XMP items.
DetailedInfoResult inspectHEIF(const Context& ctx, ByteView input, bool detailed);

// What the findings read from a HEIF/AVIF file.
struct HEIFMetadata {
    std::vector<Bytes> exif;        // EXIF items: TIFF data from its header on
    std::vector<std::string> xmp;   // XMP items and XMP boxes (top level or in meta)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> thumbnails;  // width, height; 0 when not given
    std::vector<Bytes> c2pa;        // top-level C2PA boxes: the JUMBF after the purpose
};

// Fills `out` from the file's metadata items and top-level boxes; fails as
// inspection does on a file whose structure is broken.
Error readHEIFMetadata(const Context& ctx, ByteView input, HEIFMetadata& out);

// A `meta` box of handler `pict` in a file of another kind (an MP4 that
// carries HEIF-style items beside its movie) is cleaned by the rules of a
// HEIF file's items. `mdats` are the payloads of the file's media data
// boxes, in file order.
struct ImageItemsPlan {
    std::vector<Edit> edits;  // the rebuilt meta box and the removed items' bytes
    Removed removed;
    std::vector<std::string> alsoRemoved;
};
Error planImageItems(const Context& ctx, ByteView input, const Box& meta, std::vector<Interval> mdats,
                     const CleanOptions& options, ImageItemsPlan& out);

// The metadata items of such a meta box, for inspection and the findings.
struct ImageItems {
    std::vector<Bytes> exif;       // TIFF data from its header on
    std::vector<std::string> xmp;
    std::int64_t metadataItems = 0;
    bool hasEXIF = false, hasXMP = false;
};
Error readImageItems(const Context& ctx, ByteView input, const Box& meta, ImageItems& out);

}  // namespace quorlix
