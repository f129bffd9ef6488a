// GIF: cleaning as an edit plan and inspection. The block walk reads the
// sub-block framing only and never decodes LZW data; image blocks and colour
// tables are kept byte for byte, and so are graphic control and loop
// extensions except in thorough mode, which writes them in their canonical
// form.
#pragma once

#include <string>
#include <vector>

#include "engine/internal.hpp"

namespace quorlix {

// `input` starts with a GIF signature.
CleanPlan planGIF(const Context& ctx, ByteView input, const CleanOptions& options);

// Inspection; `detailed` also decodes the XMP packet.
DetailedInfoResult inspectGIF(const Context& ctx, ByteView input, bool detailed);

// What the findings read from a GIF file: extension texts, joined from their
// sub-blocks.
struct GIFMetadata {
    std::vector<std::string> comments;
    std::vector<std::string> plainTexts;
    std::vector<std::string> xmp;
    std::vector<Bytes> c2pa;     // the JUMBF of C2PA extensions
};

// Fills `out` from the blocks the walk reads; on a damaged file, from the
// blocks before the damage, and returns the walk's error.
Error readGIFMetadata(const Context& ctx, ByteView input, GIFMetadata& out);

}  // namespace quorlix
