// Builds ISO-BMFF image files for tests: boxes, full boxes, and a whole
// HEIF file (ftyp, meta with its item tables, mdat) from a list of items,
// with the item location field sizes and versions under the test's control.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace heiftest {

using Bytes = std::vector<std::uint8_t>;

inline void be(Bytes& out, std::uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void appendText(Bytes& out, std::string_view s, bool terminated = true) {
    out.insert(out.end(), s.begin(), s.end());
    if (terminated) out.push_back(0);
}

// A box around `payload`; `large` writes the 64-bit size form.
inline Bytes box(std::string_view type, const Bytes& payload, bool large = false) {
    Bytes out;
    std::uint64_t size = payload.size() + (large ? 16 : 8);
    if (large) {
        be(out, 1, 4);
        appendText(out, type, false);
        be(out, size, 8);
    } else {
        be(out, size, 4);
        appendText(out, type, false);
    }
    append(out, payload);
    return out;
}

inline Bytes fullBox(std::string_view type, std::uint8_t version, std::uint32_t flags, const Bytes& payload,
                     bool large = false) {
    Bytes p;
    be(p, version, 1);
    be(p, flags, 3);
    append(p, payload);
    return box(type, p, large);
}

inline Bytes ftyp(std::string_view major, std::vector<std::string_view> compatible) {
    Bytes p;
    appendText(p, major, false);
    be(p, 0, 4);
    for (std::string_view b : compatible) appendText(p, b, false);
    return box("ftyp", p);
}

// The extended type of C2PA manifest boxes.
inline const Bytes C2PAUuid = {0xD8, 0xFE, 0xC3, 0xD6, 0x1B, 0x0E, 0x48, 0x3C,
                               0x92, 0x97, 0x58, 0x28, 0x87, 0x7E, 0xC4, 0x81};

// The extended type of XMP boxes.
inline const Bytes XMPUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                              0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

inline Bytes uuidBox(const Bytes& uuid, const Bytes& body) {
    Bytes p = uuid;
    append(p, body);
    return box("uuid", p);
}

// An EXIF item payload: offset to the TIFF header, "Exif\0\0", a tiny
// big-endian TIFF with one Make entry.
inline Bytes exifPayload(std::string_view make = "Cam") {
    Bytes p;
    be(p, 6, 4);
    appendText(p, std::string_view("Exif\0", 5), true);
    Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x0F, 0, 2};
    be(tiff, make.size() + 1, 4);
    be(tiff, 26, 4);  // value after the directory
    be(tiff, 0, 4);
    appendText(tiff, make, true);
    append(p, tiff);
    return p;
}

struct Item {
    std::uint32_t id = 0;
    std::string type = "hvc1";
    std::string contentType;  // for "mime"
    Bytes data;
    int method = 0;                       // 0 = mdat, 1 = idat, 2 = from another item
    std::optional<std::uint32_t> sameAs;  // reuse another item's extent
    int extents = 1;                      // the data split in this many extents
    std::string name{};                   // the item name in its infe
};

struct Reference {
    std::string type;
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

struct File {
    std::string major = "heic";
    std::vector<std::string_view> compatible{"mif1", "heic"};
    std::vector<Item> items;
    std::vector<Reference> references;
    std::uint32_t primary = 1;
    // Property boxes of ipco and, per item, the 1-based indexes associated.
    std::vector<Bytes> properties;
    std::map<std::uint32_t, std::vector<std::uint8_t>> associations;
    int ilocVersion = 1;
    unsigned offsetSize = 4, lengthSize = 4, baseOffsetSize = 0, indexSize = 0;
    int infeVersion = 2;
    bool largeMeta = false;  // 64-bit sizes on meta and mdat
    std::vector<Bytes> inMeta;      // boxes at the end of meta
    std::vector<Bytes> beforeMeta;  // top-level boxes after ftyp
    std::vector<Bytes> afterMdat;
};

struct Built {
    Bytes bytes;
    std::size_t metaOffset = 0, metaSize = 0;
    // Where each item's data lies: in the file, or (for items in idat) in
    // the idat payload, which moves when meta is rebuilt.
    std::map<std::uint32_t, std::vector<std::pair<std::size_t, std::size_t>>> ranges;
    std::map<std::uint32_t, bool> inIdat;
};

// Where the payload of the first idat box at or after `from` starts, or 0.
inline std::size_t idatPayload(const Bytes& b, std::size_t from) {
    static constexpr std::string_view type = "idat";
    auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), type.begin(), type.end());
    return it == b.end() ? 0 : static_cast<std::size_t>(it - b.begin()) + 4;
}

// Whether byte `at` lies in the type field of a top-level box of `in` that
// is a free box in `out`.
inline bool freedTypeField(const Bytes& in, const Bytes& out, std::size_t at) {
    for (std::size_t box = 0; box + 8 <= in.size();) {
        std::uint64_t size = (std::uint64_t{in[box]} << 24) | (in[box + 1] << 16) | (in[box + 2] << 8) | in[box + 3];
        if (size < 8) return false;
        if (at >= box + 4 && at < box + 8)
            return std::string_view(reinterpret_cast<const char*>(out.data()) + box + 4, 4) == "free";
        box += static_cast<std::size_t>(size);
    }
    return false;
}

namespace detail {

// Versions 0 and 1 have no item type: name, then content type.
inline Bytes infe(const File& f, const Item& item) {
    Bytes p;
    be(p, item.id, f.infeVersion == 3 ? 4 : 2);
    be(p, 0, 2);
    if (f.infeVersion >= 2) appendText(p, item.type, false);
    appendText(p, item.name);
    if (item.type == "mime" || f.infeVersion < 2) appendText(p, item.contentType);
    return fullBox("infe", static_cast<std::uint8_t>(f.infeVersion), 0, p);
}

// The meta box, with item data placed from `mdatData` (file offset of the
// first mdat payload byte) and in idat.
inline Bytes meta(const File& f, std::uint64_t mdatData, Built* out, Bytes& mdat) {
    Bytes hdlr;
    be(hdlr, 0, 4);
    appendText(hdlr, "pict", false);
    be(hdlr, 0, 12);
    appendText(hdlr, "");
    Bytes pitm;
    be(pitm, f.primary, 2);

    Bytes iinfBody;
    be(iinfBody, f.items.size(), 2);
    for (const Item& item : f.items) append(iinfBody, infe(f, item));

    // Data placement.
    Bytes idat;
    std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> extents;  // relative offsets
    mdat.clear();
    for (const Item& item : f.items) {
        if (item.sameAs) {
            extents[item.id] = extents[*item.sameAs];
            continue;
        }
        Bytes& store = item.method == 1 ? idat : mdat;
        std::size_t n = static_cast<std::size_t>(item.extents);
        std::size_t chunk = n > 0 ? (item.data.size() + n - 1) / n : 0;
        for (std::size_t at = 0; at < item.data.size(); at += chunk) {
            std::size_t len = std::min(chunk, item.data.size() - at);
            extents[item.id].push_back({store.size(), len});
            store.insert(store.end(), item.data.begin() + static_cast<std::ptrdiff_t>(at),
                         item.data.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
    }

    Bytes iloc;
    be(iloc, (f.offsetSize << 4) | f.lengthSize, 1);
    be(iloc, (f.baseOffsetSize << 4) | (f.ilocVersion >= 1 ? f.indexSize : 0), 1);
    be(iloc, f.items.size(), f.ilocVersion == 2 ? 4 : 2);
    for (const Item& item : f.items) {
        be(iloc, item.id, f.ilocVersion == 2 ? 4 : 2);
        if (f.ilocVersion >= 1) be(iloc, static_cast<std::uint64_t>(item.method), 2);
        be(iloc, 0, 2);
        const auto& ex = extents[item.id];
        // Method 0 items put their base in the base offset field when it has room.
        std::uint64_t base = item.method == 0 ? mdatData : 0;
        // Without an offset field the whole position is in the base offset.
        std::uint64_t inBase = f.offsetSize == 0 && !ex.empty() ? base + ex.front().first
                               : f.baseOffsetSize > 0        ? base
                                                             : 0;
        be(iloc, inBase, f.baseOffsetSize);
        be(iloc, ex.size(), 2);
        for (const auto& [off, len] : ex) {
            be(iloc, 0, f.indexSize);
            be(iloc, off + base - inBase, f.offsetSize);  // 0 bytes when offsetSize is 0
            be(iloc, len, f.lengthSize);
        }
    }

    Bytes iref;
    for (const Reference& r : f.references) {
        Bytes p;
        be(p, r.from, 2);
        be(p, r.to.size(), 2);
        for (std::uint32_t t : r.to) be(p, t, 2);
        append(iref, box(r.type, p));
    }

    Bytes ipco;
    for (const Bytes& p : f.properties) append(ipco, p);
    Bytes ipma;
    be(ipma, f.associations.size(), 4);
    for (const auto& [id, list] : f.associations) {
        be(ipma, id, 2);
        be(ipma, list.size(), 1);
        for (std::uint8_t i : list) be(ipma, i, 1);
    }

    Bytes body;
    append(body, fullBox("hdlr", 0, 0, hdlr));
    append(body, fullBox("pitm", 0, 0, pitm));
    append(body, fullBox("iloc", static_cast<std::uint8_t>(f.ilocVersion), 0, iloc));
    append(body, fullBox("iinf", 0, 0, iinfBody));
    if (!f.references.empty()) append(body, fullBox("iref", 0, 0, iref));
    Bytes iprp = box("ipco", ipco);
    append(iprp, fullBox("ipma", 0, 0, ipma));
    append(body, box("iprp", iprp));
    if (!idat.empty()) append(body, box("idat", idat));
    for (const Bytes& b : f.inMeta) append(body, b);
    Bytes m = fullBox("meta", 0, 0, body, f.largeMeta);

    if (out) {
        for (const Item& item : f.items) {
            const auto& ex = extents[item.id];
            auto& ranges = out->ranges[item.id];
            for (const auto& [off, len] : ex) {
                out->inIdat[item.id] = item.method == 1;
                std::size_t at = static_cast<std::size_t>(item.method == 1 ? off : mdatData + off);
                ranges.push_back({at, static_cast<std::size_t>(len)});
            }
        }
    }
    return m;
}

}  // namespace detail

inline Built build(const File& f) {
    Built out;
    Bytes head = ftyp(f.major, f.compatible);
    for (const Bytes& b : f.beforeMeta) append(head, b);
    Bytes mdat;
    // The meta size does not depend on the offsets (fixed field sizes).
    Bytes probe = detail::meta(f, 0, nullptr, mdat);
    std::size_t mdatHeader = f.largeMeta ? 16 : 8;
    std::uint64_t mdatData = head.size() + probe.size() + mdatHeader;
    out.metaOffset = head.size();
    Bytes m = detail::meta(f, mdatData, &out, mdat);
    out.metaSize = m.size();
    out.bytes = head;
    append(out.bytes, m);
    append(out.bytes, box("mdat", mdat, f.largeMeta));
    for (const Bytes& b : f.afterMdat) append(out.bytes, b);
    return out;
}

}  // namespace heiftest
