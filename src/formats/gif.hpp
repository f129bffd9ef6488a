// GIF: cleaning as an edit plan and inspection. The block walk reads the
// sub-block framing only and never decodes LZW data; image blocks, graphic
// control extensions and colour tables are kept byte for byte.
#pragma once

#include "../internal.hpp"

namespace quorlix {

// `input` starts with a GIF signature.
CleanPlan planGIF(const Context& ctx, ByteView input, const CleanOptions& options);

// Inspection; `detailed` also decodes the XMP packet.
DetailedInfoResult inspectGIF(const Context& ctx, ByteView input, bool detailed);

}  // namespace quorlix
