// PNG cleaning: every chunk is copied whole, CRC included, except EXIF, the
// three text chunks, the modification time, the ICC profile and (when a C2PA
// manifest is present) "caBX". The file must keep a strict shape: IHDR first
// and only once, IEND last with nothing behind it.
#include "png.hpp"

#include "bytes.hpp"
#include "internal.hpp"

namespace quorlix {

bool PNGChunk::is(std::string_view name) const noexcept { return hasPrefix(type, name); }

PNGMetadata pngMetadataKind(const PNGChunk& chunk) noexcept {
    // Types compare as exact bytes: "EXIF" or "exif" is not "eXIf".
    if (chunk.is("eXIf")) return PNGMetadata::EXIF;
    if (chunk.is("tEXt") || chunk.is("zTXt") || chunk.is("iTXt")) return PNGMetadata::Text;
    if (chunk.is("tIME")) return PNGMetadata::Time;
    if (chunk.is("iCCP")) return PNGMetadata::ICCP;
    if (chunk.is("caBX")) return PNGMetadata::C2PA;
    return PNGMetadata::None;
}

Error pngNextChunk(const Context& ctx, ByteView input, std::size_t offset, bool& ihdrSeen, PNGChunk& chunk) {
    if (Error err = ctx.err()) return err;
    if (!inBounds(input.size(), offset, PNGChunkOverhead)) return malformed("truncated PNG chunk");
    // Any 32-bit length is taken at its word; the bounds test is 64-bit, so a
    // length near 2^32 cannot wrap round to a small chunk.
    const std::uint32_t length = *loadU32BE(input, offset);
    if (!inBounds(input.size(), offset + PNGChunkOverhead, length)) return malformed("invalid PNG chunk length");

    const PNGChunk found{offset, length, input.subspan(offset + 4, 4), offset + PNGChunkOverhead + length};
    if (found.is("IHDR")) {
        if (ihdrSeen || length != PNGIHDRLength) return malformed("invalid IHDR");
        ihdrSeen = true;
    }
    if (!ihdrSeen) return malformed("IHDR must be first");
    chunk = found;
    return Error();
}

namespace {

CleanResult failed(Error err) { return {{}, {}, std::move(err)}; }

// Whether cleaning leaves the chunk out; sets the flag of what it carries.
// Once a manifest is known every caBX goes, wherever it stands: a store
// missing some of its chunks is of no use to anyone.
bool dropChunk(const PNGChunk& chunk, bool c2paFound, Removed& removed) {
    switch (pngMetadataKind(chunk)) {
    case PNGMetadata::None: return false;
    case PNGMetadata::EXIF: removed.EXIF = true; break;
    case PNGMetadata::Text: removed.XMP = true; break;
    case PNGMetadata::Time: removed.Comments = true; break;
    case PNGMetadata::ICCP: removed.ICCP = true; break;
    case PNGMetadata::C2PA:
        if (!c2paFound) return false;
        removed.C2PA = true;
        break;
    }
    ++removed.PNGMetadataChunks;
    return true;
}

}  // namespace

CleanResult cleanPNG(const Context& parent, ByteView input) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    // The reader sees the input as given, before anything is walked.
    const bool c2paFound = c2paPNGPresent(ctx, input);

    Bytes out;
    out.reserve(input.size());
    Removed removed;
    bool ihdrSeen = false;
    bool iendReached = false;
    // Kept chunks are copied in runs: from `keptFrom` up to the next dropped
    // chunk. The first run starts with the signature.
    std::size_t keptFrom = 0;
    for (std::size_t offset = PNGFirstChunk; offset < input.size();) {
        PNGChunk chunk;
        if (Error err = pngNextChunk(ctx, input, offset, ihdrSeen, chunk)) return failed(err);
        if (dropChunk(chunk, c2paFound, removed)) {
            appendRange(out, input, keptFrom, chunk.offset - keptFrom);
            keptFrom = chunk.next;
        }
        if (chunk.is("IEND")) {
            if (chunk.length != 0) return failed(malformed("invalid IEND"));
            if (chunk.next != input.size()) return failed(malformed("trailing data after IEND"));
            iendReached = true;
            break;
        }
        offset = chunk.next;
    }
    if (!ihdrSeen || !iendReached) return failed(malformed("missing IHDR/IEND"));
    // IEND is never dropped and ends the input, so the last run ends there.
    appendRange(out, input, keptFrom, input.size() - keptFrom);

    if (c2paFound && !removed.C2PA) return failed(c2paRemains());
    if (!c2paFound) {
        if (Error err = c2paUncovered(ctx, "png", input, out, removed.PNGMetadataChunks > 0)) return failed(err);
    }
    Report report{"png", static_cast<std::int64_t>(input.size()), static_cast<std::int64_t>(out.size()), removed, {}};
    return {std::move(out), std::move(report), Error()};
}

}  // namespace quorlix
