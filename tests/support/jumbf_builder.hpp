// Builds JUMBF data for tests: plain boxes (with LBox, XLBox or "to the end"),
// superboxes with their jumd description, cbor content boxes, a typical C2PA
// manifest store, and the split of one box into JPEG XT (APP11) packets.
// Nothing here knows about a container format: a PNG caBX chunk carries a
// store as it is, a JPEG APP11 segment carries one packet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jumbf {

using Bytes = std::vector<std::uint8_t>;

inline void putBE16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void putBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void putBE64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// A box whose LBox is its real length.
inline Bytes box(std::string_view type, const Bytes& payload) {
    Bytes out;
    out.reserve(8 + payload.size());
    putBE32(out, static_cast<std::uint32_t>(8 + payload.size()));
    out.insert(out.end(), type.begin(), type.end());
    append(out, payload);
    return out;
}

// A box with LBox 1 and the length in the 8-byte XLBox.
inline Bytes boxXL(std::string_view type, const Bytes& payload) {
    Bytes out;
    out.reserve(16 + payload.size());
    putBE32(out, 1);
    out.insert(out.end(), type.begin(), type.end());
    putBE64(out, 16 + payload.size());
    append(out, payload);
    return out;
}

// A box with LBox 0: it runs to the end of whatever holds it.
inline Bytes boxToEnd(std::string_view type, const Bytes& payload) {
    Bytes out;
    putBE32(out, 0);
    out.insert(out.end(), type.begin(), type.end());
    append(out, payload);
    return out;
}

// A box header that declares `lbox` whatever follows.
inline Bytes boxHeader(std::string_view type, std::uint32_t lbox) {
    Bytes out;
    putBE32(out, lbox);
    out.insert(out.end(), type.begin(), type.end());
    return out;
}

// Content-type UUIDs: a 4-character code and the common ISO tail.
inline Bytes contentType(std::string_view fourcc) {
    Bytes out(fourcc.begin(), fourcc.end());
    append(out, {0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    return out;
}

// Description toggles.
enum : std::uint8_t { Requestable = 0x01, HasLabel = 0x02, HasID = 0x04, HasHash = 0x08, HasPrivate = 0x10 };

// A jumd box: content type, toggles, then the label with its NUL when the
// label bit is set. `extra` follows (ID, hash, private box) as given.
inline Bytes description(std::string_view type, std::string_view label,
                         std::uint8_t toggles = Requestable | HasLabel, const Bytes& extra = {}) {
    Bytes payload = contentType(type);
    payload.push_back(toggles);
    if (toggles & HasLabel) {
        payload.insert(payload.end(), label.begin(), label.end());
        payload.push_back(0);
    }
    append(payload, extra);
    return box("jumd", payload);
}

// A jumb superbox: the description, then the children.
inline Bytes superbox(std::string_view type, std::string_view label, const std::vector<Bytes>& children = {}) {
    Bytes payload = description(type, label);
    for (const Bytes& c : children) append(payload, c);
    return box("jumb", payload);
}

// A cbor content box; the default is an empty CBOR map.
inline Bytes cborBox(const Bytes& data = {0xA0}) { return box("cbor", data); }

// A superbox that says CBOR content and holds it, the way assertions are stored.
inline Bytes cborAssertion(std::string_view label) { return superbox("cbor", label, {cborBox()}); }

// A claim or signature: a C2PA content type, the CBOR in a child cbor box.
inline Bytes claim(std::string_view label = "c2pa.claim.v2") { return superbox("c2cl", label, {cborBox()}); }
inline Bytes signature(std::string_view label = "c2pa.signature") { return superbox("c2cs", label, {cborBox()}); }

inline Bytes assertionStore(const std::vector<Bytes>& assertions) {
    return superbox("c2as", "c2pa.assertions", assertions);
}

// A standard manifest as signers write it: assertions, claim, signature.
inline Bytes manifest(std::string_view label = "urn:c2pa:3f1c7e0a-0000-4000-8000-000000000001") {
    return superbox("c2ma", label,
                    {assertionStore({cborAssertion("c2pa.actions.v2"), cborAssertion("c2pa.hash.data")}), claim(),
                     signature()});
}

// The outermost superbox of C2PA data, labelled "c2pa".
inline Bytes manifestStore(const std::vector<Bytes>& manifests) { return superbox("c2pa", "c2pa", manifests); }
inline Bytes manifestStore() { return manifestStore({manifest()}); }

// Splits one box into JPEG XT packets, each the payload of one APP11
// segment: CI "JP", instance En, sequence Z from 1, the box header again,
// then at most `piece` bytes of the box payload.
inline std::vector<Bytes> packets(const Bytes& whole, std::uint16_t en = 1, std::size_t piece = 65000) {
    std::size_t header = whole.size() >= 4 && whole[0] == 0 && whole[1] == 0 && whole[2] == 0 && whole[3] == 1 ? 16 : 8;
    header = std::min(header, whole.size());
    std::vector<Bytes> out;
    std::uint32_t z = 1;
    std::size_t at = header;
    do {
        std::size_t n = std::min(piece, whole.size() - at);
        Bytes p{'J', 'P'};
        putBE16(p, en);
        putBE32(p, z++);
        p.insert(p.end(), whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(header));
        p.insert(p.end(), whole.begin() + static_cast<std::ptrdiff_t>(at),
                 whole.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(p));
        at += n;
    } while (at < whole.size());
    return out;
}

}  // namespace jumbf
