// Inspection walkers: the same grammar as cleaning, reporting what each file
// carries instead of copying it.
#include "core/bytes.hpp"
#include "formats/images/jpeg.hpp"
#include "formats/images/png.hpp"
#include "formats/images/webp.hpp"
#include "engine/internal.hpp"
#include "metadata/metadata.hpp"
#include "engine/policy.hpp"

namespace quorlix {

namespace {

// The quick result is the detailed one without decoded records.
InfoResult quick(DetailedInfoResult r) { return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)}; }

DetailedInfoResult failed(Error err) { return {{}, std::move(err)}; }

DetailedInfo started(const char* format, ByteView input) {
    DetailedInfo info;
    info.Format = format;
    info.InputBytes = static_cast<std::int64_t>(input.size());
    return info;
}

// The flags of a PNG or WebP container that cleaning would drop: EXIF, XMP
// (PNG text chunks count as XMP) and ICC.
void noteDropped(const Policy& policy, ContainerKind kind, DetailedInfo& info) {
    Removed removed;
    policy.noteRemoved(kind, removed, nullptr);
    info.HasEXIF |= removed.EXIF;
    info.HasXMP |= removed.XMP;
    info.HasICCP |= removed.ICCP;
}

// An EXIF or XMP payload under a damaged identifier, given the standard
// one for the decoders; a standard payload as it is.
Bytes standardEXIF(ByteView payload) {
    if (hasPrefix(payload, EXIFIdentifier)) return Bytes(payload.begin(), payload.end());
    const ByteView tiff = jpegEXIFData(payload);
    Bytes framed(EXIFIdentifier.begin(), EXIFIdentifier.end());
    framed.insert(framed.end(), tiff.begin(), tiff.end());
    return framed;
}

Bytes standardXMP(ByteView payload) {
    if (hasPrefix(payload, XMPSignature)) return Bytes(payload.begin(), payload.end());
    const std::string_view packet = jpegXMPPacket(payload);
    Bytes framed(XMPSignature.begin(), XMPSignature.end());
    framed.insert(framed.end(), packet.begin(), packet.end());
    return framed;
}

// Quick inspection only flags what it sees; detailed inspection also decodes
// the payloads, the last segment that decodes winning.
enum class Depth { Quick, Detailed };

// Inspection reports the kinds the default cleaning removes: the same
// classification, counted instead of dropped.
void classifyJPEGSegment(const JPEGMarker& m, Depth depth, DetailedInfo& info) {
    const ContainerKind kind = jpegKind(m);
    switch (kind) {
        case ContainerKind::EXIF:
        case ContainerKind::XMP: {
            if (depth == Depth::Quick) {
                // The quick report does not tell the two apart outside APP1.
                bool app1 = m.code == JPEGMarkerAPP1;
                info.HasEXIF |= !app1 || kind == ContainerKind::EXIF;
                info.HasXMP |= !app1 || kind == ContainerKind::XMP;
            } else if (kind == ContainerKind::EXIF) {
                info.HasEXIF = true;
                if (ParsedEXIF exif = parseEXIF(standardEXIF(m.payload)); !exif.error) info.EXIFData = std::move(exif.data);
            } else {
                info.HasXMP = true;
                if (ParsedXMP xmp = parseXMP(standardXMP(m.payload)); !xmp.error) info.XMPData = std::move(xmp.data);
            }
            return;
        }
        case ContainerKind::IPTC:
            info.HasIPTC = true;
            if (depth == Depth::Detailed) {
                if (ParsedIPTC iptc = parseIPTC(m.payload); !iptc.error) info.IPTCData = std::move(iptc.data);
            }
            return;
        case ContainerKind::Comment:
            info.HasComments = true;
            return;
        default:
            return;  // APP11 counts only through the C2PA reader; the ICC profile stays
    }
}

DetailedInfoResult inspectJPEG(const Context& parent, ByteView input, Depth depth) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    DetailedInfo info = started("jpeg", input);
    info.HasC2PA = readC2PA(ctx, "jpeg", input).ManifestFound;
    for (std::size_t pos = JPEGFirstMarker;;) {
        JPEGMarker m;
        if (Error err = jpegNextMarker(ctx, input, pos, m)) return failed(err);
        if (m.kind == JPEGMarkerKind::EndOfInput || m.kind == JPEGMarkerKind::EOI) break;
        if (m.kind == JPEGMarkerKind::Segment && m.code == JPEGMarkerSOS) {
            // The end is searched from the same place, with the same walk, as
            // cleaning copies it, so the two never disagree about a file;
            // nothing after the first scan is inspected.
            if (JPEGScan scan = jpegScan(input, m.end); scan.error) return failed(scan.error);
            break;
        }
        if (m.kind == JPEGMarkerKind::Segment) classifyJPEGSegment(m, depth, info);
        pos = m.end;
    }
    return {std::move(info), Error()};
}

DetailedInfoResult inspectWebP(const Context& parent, ByteView input) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    DetailedInfo info = started("webp", input);
    const Policy defaultPolicy(PolicyFormat::WebP, {});
    for (std::size_t offset = WebPFirstChunk; offset < input.size();) {
        WebPChunk chunk;
        if (Error err = webpNextChunk(ctx, input, offset, chunk)) return failed(err);
        const ContainerKind kind = webpKind(chunk);
        if (defaultPolicy.drops(kind, false)) {
            noteDropped(defaultPolicy, kind, info);
            ++info.WebPChunks;
        }
        offset += chunk.size;
    }
    return {std::move(info), Error()};
}

}  // namespace

InfoResult infoJPEG(const Context& ctx, ByteView input) { return quick(inspectJPEG(ctx, input, Depth::Quick)); }
DetailedInfoResult infoJPEGDetailed(const Context& ctx, ByteView input) {
    return inspectJPEG(ctx, input, Depth::Detailed);
}

InfoResult infoWebP(const Context& ctx, ByteView input) { return quick(inspectWebP(ctx, input)); }
DetailedInfoResult infoWebPDetailed(const Context& ctx, ByteView input) { return inspectWebP(ctx, input); }

// ---- PNG -----------------------------------------------------------------------
namespace {

// The chunk walk of cleaning, more lenient at the end: it stops at the first
// IEND whatever its length and whatever follows, and an input that simply ends
// (even right after the signature) is fine.
DetailedInfoResult inspectPNG(const Context& parent, ByteView input) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    DetailedInfo info = started("png", input);
    info.HasC2PA = c2paPNGPresent(ctx, input);
    const Policy defaultPolicy(PolicyFormat::PNG, {});
    bool ihdrSeen = false;
    for (std::size_t offset = PNGFirstChunk; offset < input.size();) {
        PNGChunk chunk;
        if (Error err = pngNextChunk(ctx, input, offset, ihdrSeen, chunk)) return failed(err);
        // tIME counts without a flag of its own; caBX counts only where
        // cleaning would drop it.
        const ContainerKind kind = pngKind(chunk);
        if (defaultPolicy.drops(kind, info.HasC2PA)) {
            noteDropped(defaultPolicy, kind, info);
            ++info.PNGChunks;
        }
        if (chunk.is("IEND")) break;
        offset = chunk.next;
    }
    return {std::move(info), Error()};
}

}  // namespace

InfoResult infoPNG(const Context& ctx, ByteView input) { return quick(inspectPNG(ctx, input)); }
DetailedInfoResult infoPNGDetailed(const Context& ctx, ByteView input) { return inspectPNG(ctx, input); }

}  // namespace quorlix
