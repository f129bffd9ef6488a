// JPEG cleaning: the segments ahead of the first scan are copied whole except
// EXIF, XMP, IPTC, comments and (when a C2PA manifest is present) APP11; the
// image data is copied unexamined up to EOI and anything after EOI is dropped.
#include "jpeg.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "bytes.hpp"
#include "internal.hpp"
#include "metadata.hpp"

namespace quorlix {

Error jpegNextMarker(const Context& ctx, ByteView input, std::size_t pos, JPEGMarker& out) {
    if (pos >= input.size()) {
        out = JPEGMarker{JPEGMarkerKind::EndOfInput, pos, pos, 0, pos, {}};
        return Error();
    }
    if (Error err = ctx.err()) return err;
    if (input[pos] != 0xFF) return malformed("expected marker at " + std::to_string(pos));

    std::size_t code = pos + 1;
    while (code < input.size() && input[code] == 0xFF) ++code;
    if (code >= input.size()) return malformed("truncated marker");

    JPEGMarker marker{JPEGMarkerKind::Segment, pos, code, input[code], code + 1, {}};
    if (marker.code == JPEGMarkerEOI || isJPEGStandalone(marker.code)) {
        marker.kind = marker.code == JPEGMarkerEOI ? JPEGMarkerKind::EOI : JPEGMarkerKind::Standalone;
        out = marker;
        return Error();
    }

    auto length = loadU16BE(input, code + 1);
    if (!length) return malformed("truncated segment length");
    // The length counts itself; the segment may end exactly at the end.
    if (*length < 2 || !inBounds(input.size(), code + 1, *length)) return malformed("invalid segment length");
    marker.end = code + 1 + *length;
    marker.payload = input.subspan(code + 3, *length - 2u);
    out = marker;
    return Error();
}

bool isJPEGSegmentMarker(std::uint8_t code) noexcept {
    // SOF0-SOF15 (0xC8 is reserved), DHT (0xC4) and DAC (0xCC) fill C0-CF.
    if (code >= 0xC0 && code <= 0xCF) return code != 0xC8;
    // DQT, DNL, DRI, DHP, EXP; SOS; APP0-APP15; COM.
    return (code >= 0xDA && code <= 0xDF) || (code >= 0xE0 && code <= 0xEF) || code == JPEGMarkerCOM;
}

JPEGScan jpegScan(ByteView input, std::size_t start) {
    const std::size_t size = input.size();
    for (std::size_t i = start; i < size;) {
        // Entropy-coded data is mostly bytes other than 0xFF: jump to the next one.
        const void* ff = std::memchr(input.data() + i, 0xFF, size - i);
        if (ff == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - input.data());
        // A run of 0xFF is fill before whatever code follows it.
        std::size_t code = i + 1;
        while (code < size && input[code] == 0xFF) ++code;
        if (code == size) {
            // The input ends inside the run. Taken as pairs, an odd run leaves
            // one 0xFF without its second byte.
            if ((size - i) % 2 == 1) return {{}, 0, malformed("truncated scan")};
            break;
        }
        const std::uint8_t c = input[code];
        if (c == JPEGMarkerEOI) return {input.subspan(start, code - 1 - start), code - 1, Error()};
        if (isJPEGSegmentMarker(c)) {
            // A segment between scans (tables, a further SOS header, metadata)
            // is passed over whole, so bytes inside it are never taken for
            // the end. A length that cannot be a segment's leaves the marker
            // as data, as damaged entropy data may hold such pairs.
            auto length = loadU16BE(input, code + 1);
            if (length && *length >= 2 && inBounds(size, code + 1, *length)) {
                i = code + 1 + *length;
                continue;
            }
        }
        // Stuffed zeros, restart markers and any other code are data.
        i = code + 1;
    }
    return {{}, 0, Error::New("unexpected EOF")};
}

JPEGPayload jpegPayloadKind(ByteView payload) noexcept {
    if (hasPrefix(payload, EXIFIdentifier)) return JPEGPayload::EXIF;
    if (hasPrefix(payload, XMPSignature)) return JPEGPayload::XMP;
    return JPEGPayload::Other;
}

CleanResult finishJPEG(Bytes output, bool c2paFound, Report report) {
    if (report.OutputBytes == 0) report.OutputBytes = static_cast<std::int64_t>(output.size());
    if (c2paFound && !report.Removed.C2PA) return {{}, {}, c2paRemains()};
    return {std::move(output), std::move(report), Error()};
}

namespace {

// Whether a segment ahead of the first scan is dropped; sets the flag of
// what it carries.
bool dropSegment(const JPEGMarker& segment, bool c2paFound, Removed& removed) {
    switch (segment.code) {
    case JPEGMarkerAPP1:
    case JPEGMarkerAPP2:
    case JPEGMarkerAPP3:
        switch (jpegPayloadKind(segment.payload)) {
        case JPEGPayload::EXIF: removed.EXIF = true; return true;
        case JPEGPayload::XMP: removed.XMP = true; return true;
        case JPEGPayload::Other: return false;
        }
        return false;
    case JPEGMarkerAPP11:
        // Once a manifest is known, every APP11 goes: not all of them need
        // carry JUMBF, and a store missing some packets is no use to anyone.
        if (!c2paFound) return false;
        removed.C2PA = true;
        return true;
    case JPEGMarkerAPP13: removed.IPTC = true; return true;
    case JPEGMarkerCOM: removed.Comments = true; return true;
    default: return false;
    }
}

CleanResult finishClean(const Context& ctx, ByteView input, Bytes out, bool c2paFound, const Removed& removed) {
    if (!c2paFound) {
        if (Error err = c2paUncovered(ctx, "jpeg", input, out, removed != Removed{})) return {{}, {}, err};
    }
    Report report{"jpeg", static_cast<std::int64_t>(input.size()), static_cast<std::int64_t>(out.size()), removed, {}};
    return finishJPEG(std::move(out), c2paFound, std::move(report));
}

}  // namespace

CleanResult cleanJPEG(const Context& parent, ByteView input) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    const bool c2paFound = readC2PA(ctx, "jpeg", input).ManifestFound;

    Removed removed;
    Bytes out;
    out.reserve(input.size());
    appendRange(out, input, 0, std::min(input.size(), JPEGFirstMarker));

    for (std::size_t pos = JPEGFirstMarker;;) {
        JPEGMarker marker;
        if (Error err = jpegNextMarker(ctx, input, pos, marker)) return {{}, {}, err};
        switch (marker.kind) {
        case JPEGMarkerKind::EndOfInput: return {{}, {}, malformed("missing EOI")};
        case JPEGMarkerKind::EOI:
            appendRange(out, input, marker.start, marker.end - marker.start);
            return finishClean(ctx, input, std::move(out), c2paFound, removed);
        case JPEGMarkerKind::Standalone: break;
        case JPEGMarkerKind::Segment:
            if (dropSegment(marker, c2paFound, removed)) {
                pos = marker.end;
                continue;
            }
            break;
        }
        appendRange(out, input, marker.start, marker.end - marker.start);

        if (marker.code == JPEGMarkerSOS) {
            // Everything from here to EOI is copied as it stands: later
            // scans, tables and segments of progressive files included.
            JPEGScan scan = jpegScan(input, marker.end);
            if (scan.error) return {{}, {}, scan.error};
            appendRange(out, input, marker.end, scan.data.size() + 2);
            return finishClean(ctx, input, std::move(out), c2paFound, removed);
        }
        pos = marker.end;
    }
}

}  // namespace quorlix
