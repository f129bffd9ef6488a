// PNG cleaning: each chunk gets a kind and the policy keeps it whole, CRC
// included, or drops it (by default EXIF, the three text chunks, the
// modification time, the ICC profile and, when a C2PA manifest is present,
// "caBX" go). The file must keep a strict shape: IHDR first and only once,
// IEND last with nothing behind it.
#include "formats/images/png.hpp"

#ifdef QUORLIX_PORTABLE
#include "portable/crc32.hpp"
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <optional>

#include "core/bytes.hpp"
#include "engine/internal.hpp"
#include "metadata/metadata.hpp"
#include "metadata/orientation.hpp"
#include "engine/policy.hpp"

namespace quorlix {

bool PNGChunk::is(std::string_view name) const noexcept { return hasPrefix(type, name); }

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

ContainerKind pngKind(const PNGChunk& chunk) noexcept {
    struct Entry {
        std::string_view type;
        ContainerKind kind;
    };
    // Types compare as exact bytes: "EXIF" or "exif" is not "eXIf".
    static constexpr Entry table[] = {
        {"IHDR", ContainerKind::Structure}, {"PLTE", ContainerKind::Structure}, {"IDAT", ContainerKind::Structure},
        {"IEND", ContainerKind::Structure}, {"tRNS", ContainerKind::Structure},
        {"cICP", ContainerKind::Colour},    {"sRGB", ContainerKind::Colour},    {"gAMA", ContainerKind::Colour},
        {"cHRM", ContainerKind::Colour},    {"mDCV", ContainerKind::Colour},    {"cLLI", ContainerKind::Colour},
        // the spellings of the drafts, still written by some encoders
        {"mDCv", ContainerKind::Colour},    {"cLLi", ContainerKind::Colour},    {"sBIT", ContainerKind::Colour},
        {"bKGD", ContainerKind::Colour},    {"pHYs", ContainerKind::Colour},
        {"acTL", ContainerKind::Animation}, {"fcTL", ContainerKind::Animation}, {"fdAT", ContainerKind::Animation},
        {"iCCP", ContainerKind::ICC},       {"eXIf", ContainerKind::EXIF},
        {"tEXt", ContainerKind::Text},      {"zTXt", ContainerKind::Text},      {"iTXt", ContainerKind::Text},
        {"tIME", ContainerKind::Time},      {"caBX", ContainerKind::C2PA},
        // Apple's iDOT holds offsets that break as soon as a chunk ahead of
        // IDAT goes; decoders do without it.
        {"iDOT", ContainerKind::Vendor},
        {"hIST", ContainerKind::Auxiliary}, {"sPLT", ContainerKind::Auxiliary},
    };
    for (const Entry& e : table)
        if (chunk.is(e.type)) return e.kind;
    return ContainerKind::Unknown;
}

namespace {

CleanPlan failed(Error err) { return {{}, {}, std::move(err)}; }

// An eXIf chunk carrying the orientation alone.
Bytes orientationChunk(const Orientation& o) {
    Bytes tiff = orientationTIFF(o);
    Bytes out{0, 0, 0, static_cast<std::uint8_t>(tiff.size()), 'e', 'X', 'I', 'f'};
    out.insert(out.end(), tiff.begin(), tiff.end());
#ifdef QUORLIX_PORTABLE
    const std::uint32_t crc = portable::crc32(0, out.data() + 4, out.size() - 4);
#else
    const auto crc = static_cast<std::uint32_t>(::crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4)));
#endif
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
    return out;
}

// Some writers put the JPEG identifier ahead of the TIFF data of eXIf.
std::optional<Orientation> chunkOrientation(ByteView input, const PNGChunk& chunk) {
    ByteView data = input.subspan(chunk.offset + 8, chunk.length);
    if (hasPrefix(data, EXIFIdentifier)) data = data.subspan(EXIFIdentifier.size());
    return readOrientation(data);
}

// The orientation of the first eXIf chunk that has one, wherever it stands.
std::optional<Orientation> findOrientation(const Context& ctx, ByteView input) {
    bool ihdrSeen = false;
    for (std::size_t offset = PNGFirstChunk; offset < input.size();) {
        PNGChunk chunk;
        if (pngNextChunk(ctx, input, offset, ihdrSeen, chunk)) return std::nullopt;
        if (chunk.is("eXIf"))
            if (std::optional<Orientation> o = chunkOrientation(input, chunk)) return o;
        if (chunk.is("IEND")) break;
        offset = chunk.next;
    }
    return std::nullopt;
}

}  // namespace

CleanPlan planPNG(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    const Policy policy(PolicyFormat::PNG, options);
    std::optional<OptionReport> extras = optionReport(options);
    // The reader sees the input as given, before anything is walked.
    // Thorough cleaning drops every caBX, manifest or not.
    const bool c2paFound = !policy.thorough() && c2paPNGPresent(ctx, input);
    // The orientation goes where the first eXIf stood, or ahead of the first
    // IDAT when no eXIf stands before it: viewers read eXIf only there.
    std::optional<Orientation> orientation;
    if (options.KeepOrientation) orientation = findOrientation(ctx, input);

    EditPlan plan;
    Removed removed;
    bool iccKept = false;
    bool ihdrSeen = false;
    bool iendReached = false;
    std::size_t headSize = 0;  // output bytes the C2PA reader can see
    plan.keep(0, std::min(input.size(), PNGFirstChunk));
    for (std::size_t offset = PNGFirstChunk; offset < input.size();) {
        PNGChunk chunk;
        if (Error err = pngNextChunk(ctx, input, offset, ihdrSeen, chunk)) return failed(err);
        const ContainerKind kind = pngKind(chunk);
        if (orientation && (kind == ContainerKind::EXIF || chunk.is("IDAT"))) {
            plan.insert(orientationChunk(*orientation));
            if (extras) extras->Orientation = orientation->value;
            orientation.reset();
        }
        if (policy.drops(kind, c2paFound)) {
            policy.noteRemoved(kind, removed, extras ? &*extras : nullptr);
            ++removed.PNGMetadataChunks;
        } else {
            iccKept |= kind == ContainerKind::ICC;
            // The reader stops at the first IDAT or IEND, once it has its
            // chunk header (and as many bytes as the smallest chunk has).
            if (headSize == 0 && (chunk.is("IDAT") || chunk.is("IEND"))) headSize = plan.outputSize() + 12;
            plan.keep(chunk.offset, chunk.next - chunk.offset);
            // Apple's iDOT holds offsets into the image data only.
            if (policy.namesKept(kind) && !chunk.is("iDOT"))
                plan.noteKept(kind, std::string(reinterpret_cast<const char*>(chunk.type.data()), chunk.type.size()));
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

    if (c2paFound && !removed.C2PA) return failed(c2paRemains());
    // The reader saw the whole of a smaller input; then no head is built.
    if (!c2paFound && !policy.thorough() && input.size() > C2PAReadLimit) {
        Bytes head = plan.materialize(input, std::min(headSize, C2PAReadLimit));
        if (Error err = c2paUncovered(ctx, "png", input, head, removed.PNGMetadataChunks > 0)) return failed(err);
    }
    if (extras) extras->ICCKept = iccKept;
    Report report{"png", static_cast<std::int64_t>(input.size()), static_cast<std::int64_t>(plan.outputSize()),
                  removed, std::move(extras)};
    return {std::move(plan), std::move(report), Error()};
}

CleanResult cleanPNG(const Context& ctx, ByteView input) { return materialize(planPNG(ctx, input, {}), input); }

}  // namespace quorlix
