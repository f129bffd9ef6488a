// The C2PA reader: finds the JUMBF data a JPEG (APP11 packets) or a PNG
// ("caBX" chunks) carries ahead of its image data and tells whether it holds
// a C2PA manifest store. It never fails; anything it cannot make sense of
// counts as "no manifest".
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/bytes.hpp"
#include "formats/images/jpeg.hpp"
#include "engine/internal.hpp"

namespace quorlix {

namespace {

// ---- JUMBF boxes ----------------------------------------------------------------

// Superboxes nest far less than this in practice; the bound keeps hostile
// data from exhausting the stack.
constexpr int MaxJUMBFDepth = 64;

constexpr std::size_t UUIDSize = 16;
constexpr std::uint8_t ToggleLabel = 0x02;

// Content types are a 4-character code followed by this common tail.
constexpr std::uint8_t ContentTypeTail[12] = {0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct JUMBFBox {
    ByteView type;     // 4 bytes
    ByteView payload;  // after the header
    std::size_t size = 0;
};

// Reads the box at `off`; false when its header is short or its length
// impossible. LBox 0 means "to the end of `data`".
bool readBox(ByteView data, std::size_t off, JUMBFBox& box) {
    auto lbox = loadU32BE(data, off);
    if (!lbox || !inBounds(data.size(), off, 8)) return false;
    std::uint64_t remaining = data.size() - off;
    std::uint64_t size = *lbox;
    std::size_t header = 8;
    if (size == 1) {
        if (!inBounds(data.size(), off, 16)) return false;
        size = (std::uint64_t{*loadU32BE(data, off + 8)} << 32) | *loadU32BE(data, off + 12);
        header = 16;
    } else if (size == 0) {
        size = remaining;
    }
    if (size < header || size > remaining) return false;
    box.type = data.subspan(off + 4, 4);
    box.payload = data.subspan(off + header, static_cast<std::size_t>(size) - header);
    box.size = static_cast<std::size_t>(size);
    return true;
}

// What a superbox's jumd description says.
struct Description {
    ByteView contentType;   // the first 4 bytes of the UUID
    bool hasTail = false;   // the UUID ends in the common tail
    std::string_view label;
};

bool readDescription(const JUMBFBox& box, Description& desc) {
    if (!hasPrefix(box.type, "jumd") || box.payload.size() < UUIDSize + 1) return false;
    ByteView uuid = box.payload.first(UUIDSize);
    desc.contentType = uuid.first(4);
    desc.hasTail = std::equal(uuid.begin() + 4, uuid.end(), std::begin(ContentTypeTail));
    if (box.payload[UUIDSize] & ToggleLabel) {
        ByteView rest = box.payload.subspan(UUIDSize + 1);
        auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (nul == rest.end()) return false;  // a label without its terminator
        desc.label = {reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(nul - rest.begin())};
    }
    return true;
}

bool isContentType(const Description& desc, std::string_view fourcc) {
    return desc.hasTail && hasPrefix(desc.contentType, fourcc);
}

// The labels of the boxes that make a manifest: claim, actions assertion and
// claim signature, in every version.
bool isManifestLabel(std::string_view label) {
    auto endsWith = [&](std::string_view s) { return label.ends_with(s); };
    auto contains = [&](std::string_view s) { return label.find(s) != std::string_view::npos; };
    return endsWith("c2pa.claim") || contains("c2pa.claim.v") || endsWith("c2pa.actions") ||
           contains("c2pa.actions.v") || endsWith("c2pa.signature");
}

// Parses the children of a superbox (payload after its jumd) and sets
// `found` when one of the boxes under it carries CBOR under a manifest label.
// A claim or signature superbox declares a C2PA content type and holds its
// CBOR in a child cbor box, so either sign of CBOR content counts. Returns
// false when anything in the tree is damaged.
bool walkSuperbox(const Context& ctx, ByteView payload, int depth, bool& found) {
    if (depth > MaxJUMBFDepth || ctx.err()) return false;
    JUMBFBox first;
    Description desc;
    if (!readBox(payload, 0, first) || !readDescription(first, desc)) return false;
    bool cbor = isContentType(desc, "cbor");
    for (std::size_t off = first.size; off < payload.size();) {
        JUMBFBox child;
        if (!readBox(payload, off, child)) return false;
        if (hasPrefix(child.type, "jumb")) {
            if (!walkSuperbox(ctx, child.payload, depth + 1, found)) return false;
        } else {
            cbor |= hasPrefix(child.type, "cbor");
        }
        off += child.size;
    }
    if (cbor && isManifestLabel(desc.label)) found = true;
    return true;
}

// True when `box` is a C2PA manifest store that parses whole and holds a
// manifest. Other JUMBF data (JPEG XT HDR boxes, foreign stores) never counts.
bool isManifestStore(const Context& ctx, const JUMBFBox& box) {
    if (!hasPrefix(box.type, "jumb")) return false;
    JUMBFBox first;
    Description desc;
    if (!readBox(box.payload, 0, first) || !readDescription(first, desc) || !isContentType(desc, "c2pa")) return false;
    bool found = false;
    return walkSuperbox(ctx, box.payload, 1, found) && found;
}

// Tests every top-level box of `data` in turn; stops at the first damaged one.
bool holdsManifest(const Context& ctx, ByteView data) {
    for (std::size_t off = 0; off < data.size();) {
        JUMBFBox box;
        if (!readBox(data, off, box)) return false;
        if (isManifestStore(ctx, box)) return true;
        off += box.size;
    }
    return false;
}

// ---- JPEG: APP11 packets -----------------------------------------------------------

constexpr std::uint8_t MarkerAPP11 = 0xEB;
constexpr std::uint8_t MarkerSOS = 0xDA;
constexpr std::uint8_t MarkerEOI = 0xD9;
// CI, En and Z ahead of the box data of a JPEG XT packet.
constexpr std::size_t PacketHeader = 8;

struct Packet {
    std::uint32_t sequence = 0;
    ByteView data;  // the box header and payload piece that follow Z
};

// Collects the APP11 JPEG XT packets before the first SOS or EOI, by box
// instance. This walk is independent of the cleaning walk, which has not
// validated anything yet: it simply stops where the markers stop making sense.
std::map<std::uint16_t, std::vector<Packet>> collectPackets(const Context& ctx, ByteView data) {
    std::map<std::uint16_t, std::vector<Packet>> boxes;
    std::size_t pos = 2;
    while (pos < data.size() && data[pos] == 0xFF && !ctx.err()) {
        std::size_t code = pos + 1;
        while (code < data.size() && data[code] == 0xFF) ++code;
        if (code >= data.size() || data[code] == MarkerEOI || data[code] == MarkerSOS) break;
        if (isJPEGStandalone(data[code])) {
            pos = code + 1;
            continue;
        }
        auto length = loadU16BE(data, code + 1);
        if (!length || *length < 2 || !inBounds(data.size(), code + 1, *length)) break;
        ByteView payload = data.subspan(code + 3, *length - 2u);
        if (data[code] == MarkerAPP11 && payload.size() > PacketHeader && hasPrefix(payload, "JP"))
            boxes[*loadU16BE(payload, 2)].push_back({*loadU32BE(payload, 4), payload.subspan(PacketHeader)});
        pos = code + 1 + *length;
    }
    return boxes;
}

// Joins the packets of one box: the first whole, each later one without its
// repeated box header. Empty when the sequence numbers do not run 1, 2, 3...
// or a packet is too short to hold the header.
Bytes joinPackets(std::vector<Packet>& packets) {
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.sequence < b.sequence; });
    Bytes box;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        if (p.sequence != i + 1) return {};
        std::size_t header = loadU32BE(p.data, 0) == 1u ? 16 : 8;
        if (i == 0) header = 0;
        else if (p.data.size() < header) return {};
        appendRange(box, p.data, header, p.data.size() - header);
    }
    return box;
}

bool jpegHasManifest(const Context& ctx, ByteView data) {
    for (auto& [instance, packets] : collectPackets(ctx, data)) {
        Bytes box = joinPackets(packets);
        if (!box.empty() && holdsManifest(ctx, box)) return true;
    }
    return false;
}

// ---- PNG: caBX chunks ------------------------------------------------------------

constexpr std::size_t PNGFirstChunk = 8;
constexpr std::size_t PNGChunkOverhead = 12;  // length, type, CRC

Bytes pngJoinedBoxes(const Context& ctx, ByteView data) {
    Bytes joined;
    for (std::size_t pos = PNGFirstChunk; inBounds(data.size(), pos, PNGChunkOverhead) && !ctx.err();) {
        std::uint64_t length = *loadU32BE(data, pos);
        if (fourCCAt(data, pos + 4, "IDAT") || fourCCAt(data, pos + 4, "IEND")) break;
        if (length > data.size() - pos - PNGChunkOverhead) break;
        if (fourCCAt(data, pos + 4, "caBX")) appendRange(joined, data, pos + 8, static_cast<std::size_t>(length));
        pos += PNGChunkOverhead + static_cast<std::size_t>(length);
    }
    return joined;
}

bool pngHasManifest(const Context& ctx, ByteView data) { return holdsManifest(ctx, pngJoinedBoxes(ctx, data)); }

}  // namespace

C2PAResult readC2PA(const Context& ctx, std::string_view format, ByteView input) {
    if (ctx.err()) return {};
    ByteView data = input.first(std::min(input.size(), C2PAReadLimit));
    bool found = false;
    if (format == "jpeg") found = jpegHasManifest(ctx, data);
    else if (format == "png") found = pngHasManifest(ctx, data);
    return {found && !ctx.err()};
}

Error c2paUncovered(const Context& ctx, std::string_view format, ByteView input, ByteView output, bool dropped) {
    if (input.size() <= C2PAReadLimit || !dropped) return Error();
    if (readC2PA(ctx, format, output).ManifestFound) return c2paRemains();
    // The reader answers "no manifest" once the context has ended.
    return ctx.err();
}

bool c2paPNGPresent(const Context& ctx, ByteView input) { return readC2PA(ctx, "png", input).ManifestFound; }

Bytes c2paManifestStore(const Context& ctx, std::string_view format, ByteView input) {
    if (ctx.err()) return {};
    ByteView data = input.first(std::min(input.size(), C2PAReadLimit));
    if (format == "jpeg") {
        for (auto& [instance, packets] : collectPackets(ctx, data)) {
            Bytes box = joinPackets(packets);
            if (!box.empty() && holdsManifest(ctx, box)) return box;
        }
    } else if (format == "png") {
        Bytes joined = pngJoinedBoxes(ctx, data);
        if (holdsManifest(ctx, joined)) return joined;
    }
    return {};
}

}  // namespace quorlix
