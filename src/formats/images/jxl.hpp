// JPEG XL: cleaning as an edit plan and inspection.
//
// A JPEG XL container is a flat list of boxes none of which holds a file
// offset, so cleaning keeps the boxes that draw the picture byte for byte, in
// their order, and leaves the others out. The codestream (one `jxlc` or every
// `jxlp` with its index word) is never touched. Brotli-compressed boxes
// (`brob`) are judged by the inner type they name, without decompressing.
// The JPEG reconstruction box (`jbrd`) holds the comments, thumbnails, IPTC
// and C2PA segments of the JPEG a file was made from; it goes with the
// metadata, which leaves the picture as it is. A bare codestream carries no
// boxes and comes back unchanged.
#pragma once

#include <string>
#include <vector>

#include "engine/internal.hpp"

namespace quorlix {

// "FF 0A" (bare codestream) or the 12-byte signature box.
bool isJXL(ByteView input) noexcept;

// `input` starts with a JPEG XL signature.
CleanPlan planJXL(const Context& ctx, ByteView input, const CleanOptions& options);

// Inspection; `detailed` also decodes the plain EXIF and XMP boxes.
DetailedInfoResult inspectJXL(const Context& ctx, ByteView input, bool detailed);

// Whether this build decompresses `brob` boxes (it does where the library is
// built with Brotli; the WebAssembly build is not).
bool jxlReadsCompressedBoxes() noexcept;

// What the findings read from a JPEG XL file. Compressed EXIF and XMP boxes
// are decompressed, up to a bound, where this build can.
struct JXLMetadata {
    std::vector<Bytes> exif;          // EXIF boxes: TIFF data from its header on
    std::vector<std::string> xmp;     // XMP boxes
    std::vector<Bytes> c2pa;          // JUMBF boxes, header included
    std::size_t reconstructionBytes = 0;  // size of the JPEG reconstruction box; 0 when there is none
    std::size_t compressedNotRead = 0;    // compressed EXIF and XMP boxes this build cannot read
    std::size_t compressedDamaged = 0;    // compressed boxes that would not decompress whole
};

// Fills `out` from the boxes of the file; fails as inspection does on a file
// whose structure is broken.
Error readJXLMetadata(const Context& ctx, ByteView input, JXLMetadata& out);

}  // namespace quorlix
