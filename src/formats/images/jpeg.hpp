// The JPEG marker grammar, shared by cleaning and inspection: one turn of the
// header walk, the search for the end of the image data, and the payload
// identifiers by which EXIF and XMP segments are recognised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <vector>

#include "engine/policy.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {

// Marker codes the walkers act on.
inline constexpr std::uint8_t JPEGMarkerTEM = 0x01;
inline constexpr std::uint8_t JPEGMarkerRST0 = 0xD0;
inline constexpr std::uint8_t JPEGMarkerSOI = 0xD8;
inline constexpr std::uint8_t JPEGMarkerEOI = 0xD9;
inline constexpr std::uint8_t JPEGMarkerSOS = 0xDA;
inline constexpr std::uint8_t JPEGMarkerAPP1 = 0xE1;
inline constexpr std::uint8_t JPEGMarkerAPP2 = 0xE2;
inline constexpr std::uint8_t JPEGMarkerAPP3 = 0xE3;
inline constexpr std::uint8_t JPEGMarkerAPP11 = 0xEB;
inline constexpr std::uint8_t JPEGMarkerAPP13 = 0xED;
inline constexpr std::uint8_t JPEGMarkerAPP14 = 0xEE;
inline constexpr std::uint8_t JPEGMarkerAPP15 = 0xEF;
inline constexpr std::uint8_t JPEGMarkerAPP0 = 0xE0;
inline constexpr std::uint8_t JPEGMarkerCOM = 0xFE;

// The header walk starts right after SOI.
inline constexpr std::size_t JPEGFirstMarker = 2;

// Markers without a length field, apart from EOI: TEM, RST0-RST7 and SOI.
constexpr bool isJPEGStandalone(std::uint8_t code) noexcept {
    return code == JPEGMarkerTEM || (code >= JPEGMarkerRST0 && code <= JPEGMarkerSOI);
}

// What one turn of the header walk met.
enum class JPEGMarkerKind {
    EndOfInput,  // the turn began at the end of the input; the caller decides
    EOI,
    Standalone,
    Segment,
};

struct JPEGMarker {
    JPEGMarkerKind kind = JPEGMarkerKind::EndOfInput;
    std::size_t start = 0;       // first 0xFF, fill bytes included
    std::size_t codeOffset = 0;  // the code byte
    std::uint8_t code = 0;
    std::size_t end = 0;         // one past the marker, or past the segment
    ByteView payload;            // segments only: after the length field
};

// One turn of the header walk at `pos`, with its tests in this order: end of
// input (kind EndOfInput, no error), the context, the 0xFF at `pos` ("expected
// marker at %d"), fill bytes ("truncated marker"), EOI, standalone markers,
// then the length field ("truncated segment length", "invalid segment
// length"). On error `out` is left as it was.
Error jpegNextMarker(const Context& ctx, ByteView input, std::size_t pos, JPEGMarker& out);

// Markers followed by a length field and a segment: SOFn, DHT, DAC, DQT, DRI,
// DNL, DHP, EXP, SOS, APP0-APP15 and COM.
bool isJPEGSegmentMarker(std::uint8_t code) noexcept;

// Everything from `start` up to the marker that ends the image.
struct JPEGScan {
    ByteView data;        // view of the input, not a copy
    std::size_t eoi = 0;  // offset of the EOI marker's 0xFF
    Error error;          // "truncated scan" or "unexpected EOF"; then data empty, eoi 0
};

// Walks entropy-coded data and what lies between scans: a run of 0xFF is fill
// before the code that follows it; stuffed zeros, restart markers and codes
// that begin no segment are data; a segment with a length that fits the input
// is passed over whole (so an FF D9 inside a thumbnail or a comment between
// scans is not the end); FF D9 anywhere else is the end. Fill bytes before
// the end belong to `data`.
// When `between` is given, it is called with each segment passed over, in
// order, as it is met (its `start` includes the fill bytes before it); no
// list of them is built, so many small segments cost no memory.
// When `passed` is given, it is called each time the walk has gone about
// JPEGScanStride bytes further, with a position before which every byte is
// entropy data or inside a segment already given to `between`: a caller can
// copy what it keeps while those bytes are still in the caches.
// When `copyTo` is given and `between` is not, every byte from `start` up
// to the end's marker is copied to copyTo[i - start] as the walk reads it
// (once the walk succeeds; on failure what was copied is undefined). The
// caller gives room for input.size() - start bytes.
inline constexpr std::size_t JPEGScanStride = std::size_t{64} << 10;
JPEGScan jpegScan(ByteView input, std::size_t start,
                  const std::function<void(const JPEGMarker&)>& between = nullptr,
                  const std::function<void(std::size_t)>& passed = nullptr, std::uint8_t* copyTo = nullptr);

// The kind of a segment or marker, for the cleaning policy and inspection.
ContainerKind jpegKind(const JPEGMarker& marker) noexcept;

// The identifier an APP1, APP2 or APP3 payload begins with.
enum class JPEGPayload { Other, EXIF, XMP };
JPEGPayload jpegPayloadKind(ByteView payload) noexcept;

// The TIFF data of a payload jpegKind calls EXIF, after its identifier
// (which in APP1 may be a damaged one readers still take); empty for any
// other payload.
ByteView jpegEXIFData(ByteView payload) noexcept;
// The XMP packet of a payload jpegKind calls XMP, after its identifier or,
// in APP1 without the namespace identifier, from the packet's start; empty
// for any other payload.
std::string_view jpegXMPPacket(ByteView payload) noexcept;

// The common successful exit of cleaning: fills in the output length when the
// report lacks it and refuses a manifest the walk did not drop.
CleanResult finishJPEG(Bytes output, bool c2paFound, Report report);

}  // namespace quorlix
