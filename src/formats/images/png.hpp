// The PNG chunk grammar, shared by cleaning and inspection: one turn of the
// chunk walk with its structural checks, and the chunk types that carry
// metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/policy.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {

// The first chunk starts right after the 8-byte signature.
inline constexpr std::size_t PNGFirstChunk = 8;
// Length field, type and CRC around a chunk's data.
inline constexpr std::size_t PNGChunkOverhead = 12;
// The only length an IHDR may have.
inline constexpr std::uint32_t PNGIHDRLength = 13;

// One chunk as the walk found it; it lies wholly inside the input.
struct PNGChunk {
    std::size_t offset = 0;   // its length field
    std::uint32_t length = 0; // data bytes
    ByteView type;            // 4 bytes
    std::size_t next = 0;     // one past its CRC, where the next chunk begins

    bool is(std::string_view name) const noexcept;
};

// The kind of a chunk, for the cleaning policy and inspection. The three text
// chunks ("tEXt", "zTXt", "iTXt") are one kind: their keywords are never read.
ContainerKind pngKind(const PNGChunk& chunk) noexcept;

// Reads the chunk at `offset` (which must be before the end of the input),
// with its tests in this order: the context, fewer than 12 bytes left
// ("truncated PNG chunk"), data and CRC past the end ("invalid PNG chunk
// length"), a second IHDR or one whose length is not 13 ("invalid IHDR"),
// and no IHDR yet ("IHDR must be first"). `ihdrSeen` carries the IHDR rule
// from one chunk to the next; it is set by the first IHDR. On error `chunk`
// is left as it was.
Error pngNextChunk(const Context& ctx, ByteView input, std::size_t offset, bool& ihdrSeen, PNGChunk& chunk);

}  // namespace quorlix
