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

#include "../internal.hpp"

namespace quorlix {

// "FF 0A" (bare codestream) or the 12-byte signature box.
bool isJXL(ByteView input) noexcept;

// `input` starts with a JPEG XL signature.
CleanPlan planJXL(const Context& ctx, ByteView input, const CleanOptions& options);

// Inspection; `detailed` also decodes the plain EXIF and XMP boxes.
DetailedInfoResult inspectJXL(const Context& ctx, ByteView input, bool detailed);

}  // namespace quorlix
