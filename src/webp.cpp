// WebP cleaning: every top-level chunk is copied whole except EXIF, XMP and
// ICCP; the RIFF size is rewritten to match the output.
#include "webp.hpp"

#include "bytes.hpp"
#include "internal.hpp"

namespace quorlix {

namespace {

// VP8X flag bits that announce the chunks cleaning drops.
constexpr std::uint8_t VP8XFlagICC = 0x20;
constexpr std::uint8_t VP8XFlagEXIF = 0x08;
constexpr std::uint8_t VP8XFlagXMP = 0x04;

}  // namespace

bool WebPChunk::is(std::string_view name) const noexcept { return hasPrefix(fourcc, name); }

WebPMetadata webpMetadataKind(const WebPChunk& chunk) noexcept {
    if (chunk.is("EXIF")) return WebPMetadata::EXIF;
    if (chunk.is("XMP ")) return WebPMetadata::XMP;
    if (chunk.is("ICCP")) return WebPMetadata::ICCP;
    return WebPMetadata::None;
}

Error webpNextChunk(const Context& ctx, ByteView input, std::size_t offset, WebPChunk& chunk) {
    if (Error err = ctx.err()) return err;
    if (!inBounds(input.size(), offset, 8)) return malformed("truncated WebP chunk header");
    std::uint64_t payload = *loadU32LE(input, offset + 4);
    std::uint64_t total = 8 + payload + (payload & 1);  // 64-bit: no overflow
    if (total > input.size() - offset) return malformed("invalid WebP chunk length");
    chunk.offset = offset;
    chunk.size = total;
    chunk.fourcc = input.subspan(offset, 4);
    return Error();
}

CleanResult cleanWebP(const Context& parent, ByteView input) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Bytes out;
    out.reserve(input.size());
    appendRange(out, input, 0, WebPFirstChunk);

    Removed removed;
    for (std::size_t offset = WebPFirstChunk; offset < input.size();) {
        WebPChunk chunk;
        if (Error err = webpNextChunk(ctx, input, offset, chunk)) return {{}, {}, err};
        WebPMetadata kind = webpMetadataKind(chunk);
        if (kind == WebPMetadata::None) {
            std::size_t at = out.size();
            appendRange(out, input, offset, chunk.size);
            // The dropped chunks must not stay announced: readers such as
            // libwebp's mux refuse a VP8X whose flags promise absent chunks.
            if (chunk.is("VP8X") && chunk.size > 8)
                out[at + 8] &= static_cast<std::uint8_t>(~(VP8XFlagICC | VP8XFlagEXIF | VP8XFlagXMP));
        } else {
            removed.EXIF |= kind == WebPMetadata::EXIF;
            removed.XMP |= kind == WebPMetadata::XMP;
            removed.ICCP |= kind == WebPMetadata::ICCP;
            ++removed.WebPMetadataChunks;
        }
        offset += chunk.size;
    }

    // The RIFF size covers everything after the size field.
    std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
    for (std::size_t i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));

    Report report{"webp", static_cast<std::int64_t>(input.size()), static_cast<std::int64_t>(out.size()), removed, {}};
    return {std::move(out), std::move(report), Error()};
}

}  // namespace quorlix
