/*
 * Answers C2PA queries with a default-constructed result, ignoring the context, format name and
 * bytes.
 */
#include "internal.hpp"

namespace quorlix {

C2PAResult readC2PA(const Context&, std::string_view, ByteView) noexcept { return {}; }

bool c2paPNGPresent(const Context& ctx, ByteView input) noexcept { return readC2PA(ctx, "png", input).ManifestFound; }

}  // namespace quorlix
