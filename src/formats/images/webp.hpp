// The WebP chunk grammar, shared by cleaning and inspection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/policy.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {

// One top-level chunk of a RIFF/WEBP file.
struct WebPChunk {
    std::size_t offset = 0;  // where its header starts
    std::uint64_t size = 0;  // header, payload and pad byte
    ByteView fourcc;         // 4 bytes

    bool is(std::string_view name) const noexcept;
};

// The kind of a chunk, for the cleaning policy and inspection.
ContainerKind webpKind(const WebPChunk& chunk) noexcept;

// Reads the chunk at `offset` (which must be before the end of the input),
// after testing the context. Fails with the context's error, "truncated WebP
// chunk header" or "invalid WebP chunk length".
Error webpNextChunk(const Context& ctx, ByteView input, std::size_t offset, WebPChunk& chunk);

// First byte of the WebP header after "RIFF", size and "WEBP".
inline constexpr std::size_t WebPFirstChunk = 12;

}  // namespace quorlix
