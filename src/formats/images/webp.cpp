// WebP cleaning: each top-level chunk gets a kind and the policy keeps it
// whole or drops it (by default EXIF, XMP and ICCP go); the RIFF size and the
// VP8X flags are rewritten to match the output.
#include "formats/images/webp.hpp"

#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "engine/internal.hpp"
#include "metadata/metadata.hpp"
#include "metadata/orientation.hpp"
#include "engine/policy.hpp"

namespace quorlix {

namespace {

// VP8X flag bits that announce the chunks cleaning drops.
constexpr std::uint8_t VP8XFlagICC = 0x20;
constexpr std::uint8_t VP8XFlagEXIF = 0x08;
constexpr std::uint8_t VP8XFlagXMP = 0x04;

}  // namespace

bool WebPChunk::is(std::string_view name) const noexcept { return hasPrefix(fourcc, name); }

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

ContainerKind webpKind(const WebPChunk& chunk) noexcept {
    struct Entry {
        std::string_view fourcc;
        ContainerKind kind;
    };
    static constexpr Entry table[] = {
        {"VP8X", ContainerKind::Structure}, {"VP8 ", ContainerKind::Structure}, {"VP8L", ContainerKind::Structure},
        {"ALPH", ContainerKind::Structure}, {"ANIM", ContainerKind::Animation}, {"ANMF", ContainerKind::Animation},
        {"ICCP", ContainerKind::ICC},       {"EXIF", ContainerKind::EXIF},      {"XMP ", ContainerKind::XMP},
        {"C2PA", ContainerKind::C2PA},
        // RIFF INFO-style text, as some writers put it at the top level
        {"LIST", ContainerKind::Text},      {"IART", ContainerKind::Text},      {"ICOP", ContainerKind::Text},
        {"INAM", ContainerKind::Text},      {"ICMT", ContainerKind::Text},      {"ICRD", ContainerKind::Text},
        {"ISFT", ContainerKind::Text},      {"IKEY", ContainerKind::Text},      {"ISBJ", ContainerKind::Text},
    };
    for (const Entry& e : table)
        if (chunk.is(e.fourcc)) return e.kind;
    return ContainerKind::Unknown;
}

namespace {

// The 16 bytes of an ANMF payload ahead of its frame's chunks.
constexpr std::size_t ANMFHeader = 16;

CleanPlan failed(Error err) { return {{}, {}, std::move(err)}; }

void putU32LE(Bytes& out, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A chunk's header: its fourcc and payload size.
Bytes chunkHeader(std::string_view fourcc, std::uint64_t payload) {
    Bytes out(8);
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(fourcc[i]);
    putU32LE(out, 4, payload);
    return out;
}

// An EXIF chunk carrying the orientation alone (26 bytes: no pad byte).
Bytes orientationChunk(const Orientation& o) {
    Bytes tiff = orientationTIFF(o);
    Bytes out = chunkHeader("EXIF", tiff.size());
    out.insert(out.end(), tiff.begin(), tiff.end());
    return out;
}

bool isImageData(const WebPChunk& chunk) noexcept {
    return chunk.is("VP8 ") || chunk.is("VP8L") || chunk.is("ALPH") || chunk.is("ANMF");
}

class WebPCleaner {
public:
    WebPCleaner(const Context& ctx, ByteView input, const CleanOptions& options)
        : ctx_(ctx), input_(input), policy_(PolicyFormat::WebP, options), extras_(optionReport(options)) {}

    CleanPlan run() {
        plan_.keep(0, WebPFirstChunk);
        if (policy_.options().KeepOrientation) findOrientation();
        // Thorough cleaning ends the walk where the RIFF size says the file
        // ends, when that is a chunk boundary; what follows is not the image.
        const std::uint64_t riffEnd = std::uint64_t{*loadU32LE(input_, 4)} + 8;
        bool imageSeen = false;
        for (std::size_t offset = WebPFirstChunk; offset < input_.size();) {
            if (policy_.thorough() && offset == riffEnd) {
                drop(ContainerKind::TrailingData);
                break;
            }
            WebPChunk chunk;
            if (Error err = webpNextChunk(ctx_, input_, offset, chunk)) return failed(err);
            // The orientation goes where the container order puts EXIF:
            // right after the image data.
            if (orientation_ && imageSeen && !isImageData(chunk)) insertOrientation();
            imageSeen |= isImageData(chunk);
            if (Error err = visit(chunk)) return failed(err);
            offset += chunk.size;
        }
        if (orientation_ && imageSeen) insertOrientation();
        return finish();
    }

private:
    void drop(ContainerKind kind) {
        policy_.noteRemoved(kind, removed_, extras_ ? &*extras_ : nullptr);
        if (kind != ContainerKind::TrailingData) ++removed_.WebPMetadataChunks;
    }

    // Only an extended file (with VP8X) may carry EXIF.
    void findOrientation() {
        bool extended = false;
        for (std::size_t offset = WebPFirstChunk; offset < input_.size();) {
            WebPChunk chunk;
            if (webpNextChunk(ctx_, input_, offset, chunk)) return;
            extended |= chunk.is("VP8X");
            if (chunk.is("EXIF") && extended) {
                const std::uint64_t payload = chunk.size - 8;
                ByteView data = input_.subspan(chunk.offset + 8, static_cast<std::size_t>(payload));
                if (hasPrefix(data, EXIFIdentifier)) data = data.subspan(EXIFIdentifier.size());
                if ((orientation_ = readOrientation(data))) return;
            }
            offset += chunk.size;
        }
    }

    void insertOrientation() {
        plan_.insert(orientationChunk(*orientation_));
        if (extras_) extras_->Orientation = orientation_->value;
        orientation_.reset();
        exifWritten_ = true;
    }

    Error visit(const WebPChunk& chunk) {
        const ContainerKind kind = webpKind(chunk);
        if (policy_.drops(kind, false)) {
            drop(kind);
            return Error();
        }
        iccKept_ |= kind == ContainerKind::ICC;
        if (chunk.is("VP8X") && chunk.size > 8) vp8xFlags_.push_back({plan_.outputSize() + 8, input_[chunk.offset + 8]});
        if (policy_.thorough() && chunk.is("ANMF")) return keepFrame(chunk);
        plan_.keep(chunk.offset, static_cast<std::size_t>(chunk.size));
        if (policy_.namesKept(kind))
            plan_.noteKept(kind, std::string(reinterpret_cast<const char*>(chunk.fourcc.data()), chunk.fourcc.size()));
        return Error();
    }

    // An animation frame keeps only what draws it: ALPH, VP8 and VP8L.
    Error keepFrame(const WebPChunk& frame) {
        const std::size_t first = frame.offset + 8 + ANMFHeader;
        // The frame's own chunks, walked in its payload (its pad byte aside).
        ByteView payload = input_.first(frame.offset + 8 + *loadU32LE(input_, frame.offset + 4));
        std::vector<WebPChunk> kept;
        bool dropped = false;
        for (std::size_t offset = first; offset < payload.size();) {
            WebPChunk sub;
            if (Error err = webpNextChunk(ctx_, payload, offset, sub)) return err;
            if (sub.is("ALPH") || sub.is("VP8 ") || sub.is("VP8L")) {
                kept.push_back(sub);
            } else {
                drop(webpKind(sub) == ContainerKind::Structure ? ContainerKind::Unknown : webpKind(sub));
                dropped = true;
            }
            offset += sub.size;
        }
        if (!dropped) {
            plan_.keep(frame.offset, static_cast<std::size_t>(frame.size));
            return Error();
        }
        std::uint64_t size = ANMFHeader;
        for (const WebPChunk& sub : kept) size += sub.size;
        plan_.insert(chunkHeader("ANMF", size));
        plan_.keep(frame.offset + 8, ANMFHeader);
        for (const WebPChunk& sub : kept) plan_.keep(sub.offset, static_cast<std::size_t>(sub.size));
        return Error();
    }

    CleanPlan finish() {
        // The dropped chunks must not stay announced: readers such as
        // libwebp's mux refuse a VP8X whose flags promise absent chunks.
        for (auto [at, flags] : vp8xFlags_) {
            if (policy_.drops(ContainerKind::ICC, false)) flags &= static_cast<std::uint8_t>(~VP8XFlagICC);
            flags &= static_cast<std::uint8_t>(~(VP8XFlagEXIF | VP8XFlagXMP));
            if (exifWritten_) flags |= VP8XFlagEXIF;
            const std::uint8_t patched[] = {flags};
            plan_.patch(at, patched);
        }
        // The RIFF size covers everything after the size field.
        Bytes riff(4);
        putU32LE(riff, 0, plan_.outputSize() - 8);
        plan_.patch(4, riff);
        if (extras_) extras_->ICCKept = iccKept_;
        Report report{"webp", static_cast<std::int64_t>(input_.size()), static_cast<std::int64_t>(plan_.outputSize()),
                      removed_, std::move(extras_)};
        return {std::move(plan_), std::move(report), Error()};
    }

    const Context& ctx_;
    ByteView input_;
    Policy policy_;
    std::optional<OptionReport> extras_;
    EditPlan plan_;
    Removed removed_;
    std::optional<Orientation> orientation_;
    // Each kept VP8X: the output offset of its flag byte and the flags it had.
    std::vector<std::pair<std::size_t, std::uint8_t>> vp8xFlags_;
    bool exifWritten_ = false;
    bool iccKept_ = false;
};

}  // namespace

CleanPlan planWebP(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));
    return WebPCleaner(ctx, input, options).run();
}

CleanResult cleanWebP(const Context& ctx, ByteView input) { return materialize(planWebP(ctx, input, {}), input); }

}  // namespace quorlix
