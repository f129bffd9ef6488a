// Inspection walkers: the same grammar as cleaning, reporting what each file
// carries instead of copying it.
#include "bytes.hpp"
#include "internal.hpp"
#include "webp.hpp"

namespace quorlix {

namespace {

// The quick result is the detailed one without decoded records.
InfoResult quick(DetailedInfoResult r) { return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)}; }

// Drops whatever the walk had gathered: the result carries a default DetailedInfo, without even
// the format or input size, beside the error.
DetailedInfoResult failed(Error err) { return {{}, std::move(err)}; }

DetailedInfo started(const char* format, ByteView input) {
    DetailedInfo info;
    info.Format = format;
    info.InputBytes = static_cast<std::int64_t>(input.size());
    return info;
}

DetailedInfoResult inspectWebP(const Context& parent, ByteView input) {
    auto [ctx, release] = deadlineContext(parent);
    // Holds the release until scope exit, so the early return on a bad chunk runs it as well.
    ContextRelease guard(std::move(release));

    DetailedInfo info = started("webp", input);
    // An input no longer than WebPFirstChunk skips the loop and succeeds with no flags set and a
    // zero count.
    for (std::size_t offset = WebPFirstChunk; offset < input.size();) {
        WebPChunk chunk;
        if (Error err = webpNextChunk(ctx, input, offset, chunk)) return failed(err);
        WebPMetadata kind = webpMetadataKind(chunk);
        // Or-ing keeps a flag set when later chunks are of other kinds.
        info.HasEXIF |= kind == WebPMetadata::EXIF;
        info.HasXMP |= kind == WebPMetadata::XMP;
        info.HasICCP |= kind == WebPMetadata::ICCP;
        // Repeats count: two EXIF chunks and one XMP chunk add 3, while each flag is merely true.
        if (kind != WebPMetadata::None) ++info.WebPChunks;
        // Nothing else is added here, so size must be nonzero and span the chunk's header and
        // padding, or the next read starts off a chunk boundary.
        offset += chunk.size;
    }
    return {std::move(info), Error()};
}

}  // namespace

InfoResult infoWebP(const Context& ctx, ByteView input) { return quick(inspectWebP(ctx, input)); }
DetailedInfoResult infoWebPDetailed(const Context& ctx, ByteView input) { return inspectWebP(ctx, input); }

// ---- not yet inspected ---------------------------------------------------------
namespace {
Error notYet() { return Error::New("inspection is not available yet"); }
}  // namespace

InfoResult infoJPEG(const Context&, ByteView) { return {{}, notYet()}; }
InfoResult infoPNG(const Context&, ByteView) { return {{}, notYet()}; }
DetailedInfoResult infoJPEGDetailed(const Context&, ByteView) { return {{}, notYet()}; }
DetailedInfoResult infoPNGDetailed(const Context&, ByteView) { return {{}, notYet()}; }

}  // namespace quorlix
