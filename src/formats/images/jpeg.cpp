// JPEG cleaning: each segment ahead of the first scan gets a kind and the
// policy keeps or drops it whole (by default EXIF, XMP, IPTC, comments and,
// when a C2PA manifest is present, APP11 go); the image data is copied up to
// EOI, in thorough mode without the segments between scans that draw nothing,
// and anything after EOI is dropped.
#include "formats/images/jpeg.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytes.hpp"
#include "engine/internal.hpp"
#include "metadata/metadata.hpp"
#include "metadata/orientation.hpp"
#include "engine/policy.hpp"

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

namespace {

// Where the scan copies what it passes: input byte i goes to to[i - base].
// Blocks the scan has checked are stored as it checks them, from the
// registers that hold them; the rest is copied as the scan moves on.
// Copies of more than StreamAbove bytes bypass the caches: nothing reads
// them back soon, and a store that first fetches its line reads the output
// from memory as well as writing it.
struct ScanCopy {
    static constexpr std::size_t StreamAbove = std::size_t{2} << 20;
    std::uint8_t* to = nullptr;
    std::size_t base = 0;
    std::size_t copied = 0;  // input bytes before this are copied
    bool stream = false;

    void upTo(const std::uint8_t* p, std::size_t end) noexcept {
        if (to == nullptr || end <= copied) return;
        std::memcpy(to + (copied - base), p + copied, end - copied);
        copied = end;
    }
    void finish() noexcept {
#if defined(__SSE2__)
        if (stream) _mm_sfence();
#endif
    }
};

// Entropy-coded data is mostly bytes other than 0xFF, and nearly every 0xFF
// in it is a stuffed zero (FF 00) or a restart marker (FF D0-D7), both plain
// data to the scan below. This passes over 32-byte blocks holding nothing
// else and returns where the scan must look byte by byte again: the start of
// the first block with any other 0xFF (a marker, a fill run), or near the end.
// With `copy` (which has copied everything before `i`) each block passed is
// copied too.
std::size_t skipPlainEntropyData(const std::uint8_t* p, std::size_t i, std::size_t size, ScanCopy* copy) noexcept {
    using Lanes = std::uint8_t __attribute__((vector_size(16)));
    constexpr std::size_t Block = 32;
    auto others = [&](Lanes v, std::size_t at) {  // lanes holding an 0xFF that is not data
        Lanes next;
        std::memcpy(&next, p + at + 1, sizeof next);
        return (v == 0xFF) & (next != 0) & ((next & 0xF8) != 0xD0);
    };
    auto load = [&](std::size_t at) {
        Lanes v;
        std::memcpy(&v, p + at, sizeof v);
        return v;
    };
    auto plain = [&](Lanes a, Lanes b, std::size_t at) {
        auto hits = others(a, at) | others(b, at + 16);
        std::uint64_t half[2];
        std::memcpy(half, &hits, sizeof half);
        return (half[0] | half[1]) == 0;
    };
    // Each block also reads the byte after it.
    if (copy == nullptr || copy->to == nullptr) {
        while (size - i > Block) {
            if (!plain(load(i), load(i + 16), i)) break;
            i += Block;
        }
        return i;
    }
    // Where input byte `at` goes.
    auto to = [copy](std::size_t at) { return copy->to + (at - copy->base); };
#if defined(__SSE2__)
    if (copy->stream) {
        // The first block is stored as it lies, and the walk goes on from
        // where the destination is aligned.
        const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(to(i)) & 15;
        if (misaligned != 0 && size - i > Block) {
            const Lanes a = load(i), b = load(i + 16);
            if (!plain(a, b, i)) return i;
            std::memcpy(to(i), &a, sizeof a);
            i += 16 - misaligned;
            copy->copied = i;
        }
        while (size - i > Block) {
            const Lanes a = load(i), b = load(i + 16);
            if (!plain(a, b, i)) break;
            __m128i wa, wb;
            std::memcpy(&wa, &a, sizeof wa);
            std::memcpy(&wb, &b, sizeof wb);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to(i)), wa);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to(i + 16)), wb);
            i += Block;
        }
        copy->copied = i;
        return i;
    }
#endif
    while (size - i > Block) {
        const Lanes a = load(i), b = load(i + 16);
        if (!plain(a, b, i)) break;
        std::memcpy(to(i), &a, sizeof a);
        std::memcpy(to(i + 16), &b, sizeof b);
        i += Block;
    }
    copy->copied = i;
    return i;
}

}  // namespace

JPEGScan jpegScan(ByteView input, std::size_t start, const std::function<void(const JPEGMarker&)>& between,
                  const std::function<void(std::size_t)>& passed, std::uint8_t* copyTo) {
    const std::size_t size = input.size();
    ScanCopy copy;
    if (copyTo != nullptr && !between) {
        copy = {copyTo, start, start, size - start > ScanCopy::StreamAbove};
    }
    struct Finish {
        ScanCopy& copy;
        ~Finish() { copy.finish(); }
    } finishCopy{copy};
    // Without `passed` one stride covers the whole input.
    std::size_t strideEnd = size;
    if (passed) strideEnd = std::min(size, start + JPEGScanStride);
    for (std::size_t i = start; i < size;) {
        if (i >= strideEnd) {
            passed(i);
            strideEnd = size - i > JPEGScanStride ? i + JPEGScanStride : size;
        }
        copy.upTo(input.data(), i);
        i = skipPlainEntropyData(input.data(), i, strideEnd, &copy);
        // Jump to the next 0xFF in this stride.
        const void* ff = std::memchr(input.data() + i, 0xFF, strideEnd - i);
        if (ff == nullptr) {
            if (strideEnd == size) break;
            i = strideEnd;
            continue;
        }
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
        if (c == JPEGMarkerEOI) {
            copy.upTo(input.data(), code - 1);
            return {input.subspan(start, code - 1 - start), code - 1, Error()};
        }
        if (isJPEGSegmentMarker(c)) {
            // A segment between scans (tables, a further SOS header, metadata)
            // is passed over whole, so bytes inside it are never taken for
            // the end. A length that cannot be a segment's leaves the marker
            // as data, as damaged entropy data may hold such pairs.
            auto length = loadU16BE(input, code + 1);
            if (length && *length >= 2 && inBounds(size, code + 1, *length)) {
                const std::size_t end = code + 1 + *length;
                if (between) between({JPEGMarkerKind::Segment, i, code, c, end, input.subspan(code + 3, *length - 2u)});
                i = end;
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

namespace {

// Readers take EXIF under a damaged identifier: up to four stray bytes, then
// "Exif" in any case, a zero and any one byte (some cameras write no second
// zero). Only a TIFF header right after it makes the segment EXIF here.
constexpr std::size_t EXIFVariantSlack = 4;

bool tiffHeaderAt(ByteView payload, std::size_t at) noexcept {
    if (!inBounds(payload.size(), at, 8)) return false;
    const ByteView tiff = payload.subspan(at);
    std::uint32_t first = 0;
    if (hasPrefix(tiff, std::string_view("II\x2A\0", 4)))
        first = *loadU32LE(tiff, 4);
    else if (hasPrefix(tiff, std::string_view("MM\0\x2A", 4)))
        first = *loadU32BE(tiff, 4);
    else
        return false;
    // The first directory's entry count lies inside the data.
    return first >= 8 && inBounds(tiff.size(), first, 2);
}

// Where the TIFF data of a damaged EXIF identifier starts, or 0.
std::size_t exifVariantStart(ByteView payload) noexcept {
    for (std::size_t at = 0; at <= EXIFVariantSlack && inBounds(payload.size(), at, EXIFIdentifier.size()); ++at) {
        const ByteView id = payload.subspan(at, EXIFIdentifier.size());
        auto lower = [](std::uint8_t c) { return static_cast<std::uint8_t>(c | 0x20); };
        if (lower(id[0]) != 'e' || lower(id[1]) != 'x' || lower(id[2]) != 'i' || lower(id[3]) != 'f' || id[4] != 0)
            continue;
        // The first match is the identifier, as a reader takes it.
        return tiffHeaderAt(payload, at + EXIFIdentifier.size()) ? at + EXIFIdentifier.size() : 0;
    }
    return 0;
}

std::string_view textView(ByteView b) noexcept { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The start of the XMP packet in an APP1 payload that readers take for XMP
// without its namespace identifier: one that begins "http" or "XMP\0", or
// holds a packet header anywhere, and holds a packet or an x:xmpmeta
// element. Segments of other known writers are never taken.
std::size_t xmpVariantStart(ByteView payload) noexcept {
    const std::string_view text = textView(payload);
    for (std::string_view other : {std::string_view("QVCI\0", 5), std::string_view("FLIR\0", 5),
                                   std::string_view("PARROT\0", 7)})
        if (text.starts_with(other)) return std::string_view::npos;
    const std::size_t packet = text.find("<?xpacket");
    const std::size_t meta = text.find("<x:xmpmeta");
    const bool named = text.starts_with("http") || text.starts_with(std::string_view("XMP\0", 4)) ||
                       packet != std::string_view::npos || text.find("<exif:") != std::string_view::npos;
    if (!named) return std::string_view::npos;
    return std::min(packet, meta);
}

}  // namespace

ByteView jpegEXIFData(ByteView payload) noexcept {
    if (hasPrefix(payload, EXIFIdentifier)) return payload.subspan(EXIFIdentifier.size());
    if (std::size_t at = exifVariantStart(payload); at != 0) return payload.subspan(at);
    return {};
}

std::string_view jpegXMPPacket(ByteView payload) noexcept {
    if (hasPrefix(payload, XMPSignature)) return textView(payload.subspan(XMPSignature.size()));
    if (std::size_t at = xmpVariantStart(payload); at != std::string_view::npos) return textView(payload.subspan(at));
    return {};
}

CleanResult finishJPEG(Bytes output, bool c2paFound, Report report) {
    if (report.OutputBytes == 0) report.OutputBytes = static_cast<std::int64_t>(output.size());
    if (c2paFound && !report.Removed.C2PA) return {{}, {}, c2paRemains()};
    return {std::move(output), std::move(report), Error()};
}

ContainerKind jpegKind(const JPEGMarker& m) noexcept {
    if (m.kind != JPEGMarkerKind::Segment) return ContainerKind::Structure;
    const std::uint8_t code = m.code;
    switch (code) {
    case JPEGMarkerAPP0:
        if (hasPrefix(m.payload, std::string_view("JFIF\0", 5))) return ContainerKind::Colour;
        if (hasPrefix(m.payload, std::string_view("JFXX\0", 5))) return ContainerKind::Thumbnail;
        return ContainerKind::Vendor;
    case JPEGMarkerAPP1:
    case JPEGMarkerAPP2:
    case JPEGMarkerAPP3:
        switch (jpegPayloadKind(m.payload)) {
        case JPEGPayload::EXIF: return ContainerKind::EXIF;
        case JPEGPayload::XMP: return ContainerKind::XMP;
        case JPEGPayload::Other: break;
        }
        if (code == JPEGMarkerAPP1 && hasPrefix(m.payload, XMPExtensionSignature)) return ContainerKind::ExtendedXMP;
        // EXIF and XMP under damaged identifiers, as readers still take them.
        if (code == JPEGMarkerAPP1 && exifVariantStart(m.payload) != 0) return ContainerKind::EXIF;
        if (code == JPEGMarkerAPP1 && xmpVariantStart(m.payload) != std::string_view::npos) return ContainerKind::XMP;
        if (code == JPEGMarkerAPP2 && hasPrefix(m.payload, std::string_view("ICC_PROFILE\0", 12)))
            return ContainerKind::ICC;
        if (code == JPEGMarkerAPP2 && hasPrefix(m.payload, "FPXR")) return ContainerKind::Thumbnail;
        return ContainerKind::Vendor;
    case JPEGMarkerAPP11: return ContainerKind::C2PA;
    case JPEGMarkerAPP13: return ContainerKind::IPTC;
    case JPEGMarkerAPP14:
        return hasPrefix(m.payload, "Adobe") ? ContainerKind::Colour : ContainerKind::Vendor;
    case JPEGMarkerCOM: return ContainerKind::Comment;
    default: break;
    }
    if (code >= JPEGMarkerAPP0 && code <= JPEGMarkerAPP15) return ContainerKind::Vendor;
    if (isJPEGSegmentMarker(code)) return ContainerKind::Structure;
    return ContainerKind::Unknown;
}

namespace {

// The JFIF header without its thumbnail, when it has one: thorough cleaning
// keeps the header (it tells decoders the samples are YCbCr) but not the
// small picture that may show what was later cropped away.
std::optional<Bytes> jfifWithoutThumbnail(const JPEGMarker& m) {
    constexpr std::size_t header = 14;  // identifier, version, units, densities, thumbnail size
    if (m.payload.size() < header) return std::nullopt;
    if (m.payload.size() == header && m.payload[12] == 0 && m.payload[13] == 0) return std::nullopt;
    // The thumbnail's width and height, the last two bytes, stay zero.
    Bytes out(4 + header, 0);
    out[0] = 0xFF;
    out[1] = JPEGMarkerAPP0;
    out[3] = static_cast<std::uint8_t>(header + 2);
    std::copy_n(m.payload.begin(), header - 2, out.begin() + 4);
    return out;
}

// The name a kept segment goes by in a report: its marker and the
// identifier its payload starts with, in letters, digits and a few signs
// ("APP1 FLIR", "APP9"). Empty for the multi-picture index (APP2 "MPF"),
// whose offsets and sizes name no one.
std::string keptSegmentName(const JPEGMarker& m) {
    if (m.code == JPEGMarkerAPP2 && hasPrefix(m.payload, std::string_view("MPF\0", 4))) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name = m.code == JPEGMarkerCOM ? std::string("COM")
                       : m.code >= JPEGMarkerAPP0 && m.code <= JPEGMarkerAPP0 + 15
                           ? "APP" + std::to_string(m.code - JPEGMarkerAPP0)
                           : std::string("marker 0x") + hex[m.code >> 4] + hex[m.code & 15];
    std::string id;
    for (std::size_t i = 0; i < m.payload.size() && i < 16; ++i) {
        const char c = static_cast<char>(m.payload[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == '-' || c == '_' || c == '.';
        if (!plain) break;
        id += c;
    }
    while (!id.empty() && id.back() == ' ') id.pop_back();
    if (!id.empty()) name += " " + id;
    return name;
}

// An APP1 segment carrying the orientation alone.
Bytes orientationSegment(const Orientation& o) {
    const Bytes tiff = orientationTIFF(o);
    const std::size_t length = 2 + EXIFIdentifier.size() + tiff.size();
    Bytes out(2 + length);
    out[0] = 0xFF;
    out[1] = JPEGMarkerAPP1;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    auto at = std::copy(EXIFIdentifier.begin(), EXIFIdentifier.end(), out.begin() + 4);
    std::copy(tiff.begin(), tiff.end(), at);
    return out;
}

class JPEGCleaner {
public:
    JPEGCleaner(const Context& ctx, ByteView input, const CleanOptions& options)
        : ctx_(ctx), input_(input), policy_(PolicyFormat::JPEG, options), extras_(optionReport(options)) {}

    // Writes the output into `out` as it is planned.
    void writeThrough(std::span<std::uint8_t> out) noexcept { plan_.writeThrough(input_, out); }

    CleanPlan run() {
        // Thorough cleaning drops every APP11, manifest or not.
        c2paFound_ = !policy_.thorough() && readC2PA(ctx_, "jpeg", input_).ManifestFound;
        plan_.keep(0, std::min(input_.size(), JPEGFirstMarker));
        for (std::size_t pos = JPEGFirstMarker;;) {
            JPEGMarker marker;
            if (Error err = jpegNextMarker(ctx_, input_, pos, marker)) return failed(err);
            pos = marker.end;
            switch (marker.kind) {
            case JPEGMarkerKind::EndOfInput: return failed(malformed("missing EOI"));
            case JPEGMarkerKind::EOI:
                keep(marker);
                return finish();
            case JPEGMarkerKind::Standalone: keep(marker); continue;
            case JPEGMarkerKind::Segment: break;
            }
            if (!visit(marker)) continue;
            if (marker.code == JPEGMarkerSOS) {
                headSize_ = plan_.outputSize();
                if (Error err = copyScans(marker.end)) return failed(err);
                return finish();
            }
        }
    }

private:
    CleanPlan failed(Error err) const { return {{}, {}, std::move(err)}; }

    void keep(const JPEGMarker& m) { plan_.keep(m.start, m.end - m.start); }

    void drop(ContainerKind kind) { policy_.noteRemoved(kind, removed_, extras_ ? &*extras_ : nullptr); }

    // Keeps or drops one segment; true when it was kept whole.
    bool visit(const JPEGMarker& m) {
        const ContainerKind kind = jpegKind(m);
        if (policy_.drops(kind, c2paFound_)) {
            drop(kind);
            if (kind == ContainerKind::EXIF) keepOrientation(m);
            return false;
        }
        if (policy_.thorough() && kind == ContainerKind::Colour && m.code == JPEGMarkerAPP0) {
            if (std::optional<Bytes> header = jfifWithoutThumbnail(m)) {
                plan_.insert(*header);
                drop(ContainerKind::Thumbnail);
                return false;
            }
        }
        iccKept_ |= kind == ContainerKind::ICC;
        keep(m);
        if (policy_.namesKept(kind) && m.code != JPEGMarkerSOS) {
            if (std::string name = keptSegmentName(m); !name.empty()) plan_.noteKept(kind, std::move(name));
        }
        return true;
    }

    // The first dropped EXIF segment that carries an orientation leaves it
    // behind, in a segment of its own, where it stood.
    void keepOrientation(const JPEGMarker& m) {
        if (!policy_.options().KeepOrientation || orientation_ != 0 || m.code != JPEGMarkerAPP1) return;
        std::optional<Orientation> o = readOrientation(jpegEXIFData(m.payload));
        if (!o) return;
        plan_.insert(orientationSegment(*o));
        orientation_ = o->value;
    }

    // From the first scan's data to EOI: as it stands, or in thorough mode
    // without the segments between scans that draw nothing.
    Error copyScans(std::size_t start) {
        // Each segment is kept or dropped as the scan meets it; a scan that
        // fails later fails the whole plan.
        std::size_t from = start;
        // The last three bytes the output holds where a segment would be
        // taken out, newest last (-1: none), and where they were read to.
        int tail[3] = {-1, -1, -1};
        std::size_t tailEnd = start >= 3 ? start - 3 : 0;
        auto visitBetween = [&](const JPEGMarker& m) {
            const ContainerKind kind = jpegKind(m);
            if (!policy_.drops(kind, c2paFound_)) return;
            for (std::size_t k = m.start - std::min<std::size_t>(3, m.start - tailEnd); k < m.start; ++k) {
                tail[0] = tail[1];
                tail[1] = tail[2];
                tail[2] = input_[k];
            }
            tailEnd = m.start;
            // Taking the segment out joins what stands before it to what
            // follows it. Where that ends in 0xFF, or in a marker whose
            // length damaged data left out of bounds (its length would then
            // be read from what follows), the join would read as a marker
            // that was not there: the segment stays, and the report says so.
            auto marker = [](int ff, int code) {
                return ff == 0xFF && code >= 0 && isJPEGSegmentMarker(static_cast<std::uint8_t>(code));
            };
            if (tail[2] == 0xFF || marker(tail[1], tail[2]) || marker(tail[0], tail[1])) {
                const std::string line = "a segment between scans (" + std::string(kindName(kind)) +
                                         ") kept: it follows damaged image data, which taking it out would alter";
                if (std::find(notRemoved_.begin(), notRemoved_.end(), line) == notRemoved_.end())
                    notRemoved_.push_back(line);
                return;
            }
            plan_.keep(from, m.start - from);
            drop(kind);
            from = m.end;
            tailEnd = m.end;
        };
        std::function<void(const JPEGMarker&)> between;
        if (policy_.thorough()) between = visitBetween;
        // Writing through, the scan copies the data as it passes it when it
        // keeps all of it; else the data passed so far is kept stride by
        // stride.
        std::function<void(std::size_t)> passed;
        std::uint8_t* copyTo = nullptr;
        if (plan_.writtenThrough() && !between && plan_.roomThrough() >= input_.size() - start) {
            copyTo = plan_.throughEnd();
        } else if (plan_.writtenThrough()) {
            passed = [&](std::size_t upTo) {
                plan_.keep(from, upTo - from);
                from = upTo;
            };
        }
        JPEGScan scan = jpegScan(input_, start, between, passed, copyTo);
        if (scan.error) return scan.error;
        const std::size_t end = scan.eoi + 2;
        if (copyTo != nullptr) {
            plan_.keepWritten(from, scan.eoi - from);
            from = scan.eoi;
        }
        plan_.keep(from, end - from);
        if (end < input_.size()) drop(ContainerKind::TrailingData);
        return Error();
    }

    CleanPlan finish() {
        if (c2paFound_ && !removed_.C2PA) return failed(c2paRemains());
        // The reader saw the whole of a smaller input; then no head is built.
        if (!c2paFound_ && !policy_.thorough() && input_.size() > C2PAReadLimit && removed_ != Removed{}) {
            // The reader stops at the first SOS (or EOI): the output up to
            // there is all it can see.
            const std::size_t seen = headSize_ != 0 ? headSize_ : plan_.outputSize();
            Bytes head = plan_.materialize(input_, std::min(seen, C2PAReadLimit));
            if (Error err = c2paUncovered(ctx_, "jpeg", input_, head, removed_ != Removed{})) return failed(err);
        }
        if (extras_) {
            extras_->Orientation = orientation_;
            extras_->ICCKept = iccKept_;
        }
        Report report{"jpeg", static_cast<std::int64_t>(input_.size()),
                      static_cast<std::int64_t>(plan_.outputSize()), removed_, std::move(extras_),
                      std::move(notRemoved_)};
        return {std::move(plan_), std::move(report), Error()};
    }

    const Context& ctx_;
    ByteView input_;
    Policy policy_;
    std::optional<OptionReport> extras_;
    bool c2paFound_ = false;
    EditPlan plan_;
    std::size_t headSize_ = 0;  // output bytes up to the end of the first SOS segment
    Removed removed_;
    int orientation_ = 0;
    bool iccKept_ = false;
    std::vector<std::string> notRemoved_;
};

}  // namespace

CleanPlan planJPEG(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));
    return JPEGCleaner(ctx, input, options).run();
}

CleanPlan planJPEGInto(const Context& parent, ByteView input, const CleanOptions& options,
                       std::span<std::uint8_t> out) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));
    JPEGCleaner cleaner(ctx, input, options);
    cleaner.writeThrough(out);
    return cleaner.run();
}

CleanResult cleanJPEG(const Context& ctx, ByteView input) { return materialize(planJPEG(ctx, input, {}), input); }

}  // namespace quorlix
