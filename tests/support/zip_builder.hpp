// Builds ZIP archives for the office tests, with the things writers put in
// them (times, extra fields, data descriptors, comments), and reads archives
// back on its own, with zlib, so that the tests do not judge the library's
// output by the library's reader.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace zipfix {

using quorlix::Bytes;
using quorlix::ByteView;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Only the low 16 bits of the argument are written, low byte first: 0x12345 goes out as 45 23. The
// wide parameter lets put32 and the size fields share this helper.
inline void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Both bytes must lie within the view, as nothing is checked here. Bytes 50 4B read back as
// 0x4B50.
inline std::uint32_t get16(ByteView v, std::size_t at) { return v[at] | (std::uint32_t{v[at + 1]} << 8); }
inline std::uint32_t get32(ByteView v, std::size_t at) { return get16(v, at) | (get16(v, at + 2) << 16); }

inline Bytes deflateRaw(ByteView data) {
    z_stream z{};
    // Negative window bits make zlib emit a bare deflate stream without its own header and
    // checksum, which is the form ZIP method 8 stores.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Sized to the worst case, so the single Z_FINISH call has room to write the whole stream; the
    // resize below trims it to what was written.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Entry {
    // Name and data are required; the remaining fields keep their defaults until a test sets them
    // on the object.
    Entry(std::string n, Bytes d, bool deflate = true) : name(std::move(n)), data(std::move(d)), deflated(deflate) {}
    std::string name;
    Bytes data;
    bool deflated = true;
    Bytes extra;                 // the same in the local and central headers
    bool descriptor = false;     // sizes and CRC in a data descriptor
    std::uint16_t time = 0x8C21, date = 0x5A8F;  // a wall-clock save time
    // Overrides for hostile archives.
    std::optional<std::uint32_t> declaredSize;
    // Goes into the central record only; the local header stays where it was written.
    std::optional<std::uint32_t> localOffset;
    // Combined with the data descriptor bit and written to both headers.
    std::uint16_t flags = 0;
    bool listed = true;  // false: a local entry the directory leaves out
};

// An extended timestamp (0x5455, UTC mtime) and a Unix UID/GID field (0x7875).
inline Bytes writerExtras() {
    Bytes e;
    put16(e, 0x5455);
    // Length of the field body: one flags byte and a 4-byte time.
    put16(e, 5);
    e.push_back(1);
    put32(e, 1700000000);
    put16(e, 0x7875);
    // Body length again: version (1), then a length byte and a 4-byte id twice, 1 + 5 + 5 = 11. It
    // must change with the writes below.
    put16(e, 11);
    e.push_back(1);
    e.push_back(4);
    put32(e, 1000);
    e.push_back(4);
    put32(e, 1000);
    return e;
}

// Local headers and data go straight into `out` while central records gather in `cd`, which is
// appended after the last entry and followed by the end record.
inline Bytes archive(const std::vector<Entry>& entries, std::string_view comment = {}) {
    Bytes out, cd, unlisted;
    std::uint32_t listed = 0;
    for (const Entry& e : entries) {
        listed += e.listed ? 1 : 0;
        const Bytes packed = e.deflated ? deflateRaw(e.data) : e.data;
        // The checksum covers the uncompressed bytes and stays true to them even when declaredSize
        // overrides the size.
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
        const std::uint32_t size = e.declaredSize.value_or(static_cast<std::uint32_t>(e.data.size()));
        // Must be read before the local header is appended, while out.size() is still the position
        // where that header will start.
        const std::uint32_t offset = e.localOffset.value_or(static_cast<std::uint32_t>(out.size()));
        const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.descriptor ? 8 : 0));
        // Both headers share most fields in the same order, so one pass writes each. The central
        // record of an unlisted entry lands in a buffer that is never appended.
        for (Bytes* h : {&out, e.listed ? &cd : &unlisted}) {
            const bool central = h != &out;
            // With a descriptor only the local header gets zeros; the central record still carries
            // the CRC and sizes.
            const bool zeroed = !central && e.descriptor;
            put32(*h, central ? 0x02014b50 : 0x04034b50);
            if (central) put16(*h, 0x031E);  // Unix, 3.0
            put16(*h, 20);
            put16(*h, flags);
            put16(*h, e.deflated ? 8 : 0);
            put16(*h, e.time);
            put16(*h, e.date);
            put32(*h, zeroed ? 0 : crc);
            put32(*h, zeroed ? 0 : static_cast<std::uint32_t>(packed.size()));
            put32(*h, zeroed ? 0 : size);
            put16(*h, static_cast<std::uint32_t>(e.name.size()));
            put16(*h, static_cast<std::uint32_t>(e.extra.size()));
            if (central) {
                put16(*h, 0);
                put16(*h, 0);
                put16(*h, 0);
                // The high half holds the Unix mode, a regular file with permissions 0644.
                put32(*h, 0100644u << 16);
                put32(*h, offset);
            }
            h->insert(h->end(), e.name.begin(), e.name.end());
            h->insert(h->end(), e.extra.begin(), e.extra.end());
        }
        out.insert(out.end(), packed.begin(), packed.end());
        if (e.descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, static_cast<std::uint32_t>(packed.size()));
            put32(out, size);
        }
    }
    // Taken before the directory is appended, since the end record must point at its start.
    const std::uint32_t cdOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), cd.begin(), cd.end());
    put32(out, 0x06054b50);
    // Two 16-bit disk numbers, both zero, in one write.
    put32(out, 0);
    // Entries on this disk and in total, equal in a single-disk archive; unlisted entries are not
    // counted.
    put16(out, listed);
    put16(out, listed);
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, cdOffset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out.insert(out.end(), comment.begin(), comment.end());
    return out;
}

// One entry as read back: its headers' fields and its data.
struct ReadEntry {
    std::string name;
    // The two extra values are lengths in bytes; the other fields come from the central record.
    std::uint16_t method = 0, time = 0, date = 0, localExtra = 0, centralExtra = 0, flags = 0;
    std::size_t localOffset = 0;
    Bytes compressed;  // as stored
    Bytes data;        // inflated
};

struct ReadArchive {
    std::vector<ReadEntry> entries;
    std::uint16_t commentLength = 0;
    // Returns the first match when names repeat. The pointer refers into `entries`, so changing
    // that vector can invalidate it.
    const ReadEntry* find(std::string_view name) const {
        for (const ReadEntry& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
    // A missing entry and an empty one both give an empty string; use find() to tell them apart.
    std::string text(std::string_view name) const {
        const ReadEntry* e = find(name);
        return e ? std::string(e->data.begin(), e->data.end()) : std::string();
    }
};

// Reads a well-formed archive (the library's outputs); empty on damage.
inline ReadArchive read(ByteView zip) {
    ReadArchive out;
    // The end record takes 22 bytes without a comment, so shorter input cannot hold one.
    if (zip.size() < 22) return out;
    const std::size_t end = zip.size() - 22 - 0;  // the library writes no comment
    std::size_t eocd = end;
    while (eocd > 0 && get32(zip, eocd) != 0x06054b50) --eocd;
    out.commentLength = static_cast<std::uint16_t>(get16(zip, eocd + 20));
    const std::uint32_t count = get16(zip, eocd + 10);
    std::size_t at = get32(zip, eocd + 16);
    for (std::uint32_t i = 0; i < count; ++i) {
        ReadEntry e;
        e.flags = static_cast<std::uint16_t>(get16(zip, at + 8));
        e.method = static_cast<std::uint16_t>(get16(zip, at + 10));
        e.time = static_cast<std::uint16_t>(get16(zip, at + 12));
        e.date = static_cast<std::uint16_t>(get16(zip, at + 14));
        // Sizes come from the central record because the local header holds zeros when a data
        // descriptor is used.
        const std::uint32_t csize = get32(zip, at + 20), size = get32(zip, at + 24);
        const std::uint32_t n = get16(zip, at + 28);
        e.centralExtra = static_cast<std::uint16_t>(get16(zip, at + 30));
        const std::uint32_t comment = get16(zip, at + 32);
        e.localOffset = get32(zip, at + 42);
        e.name.assign(reinterpret_cast<const char*>(zip.data() + at + 46), n);
        // Steps to the next central record: 46 fixed bytes plus the variable parts, so a 5-byte
        // name alone moves it by 51.
        at += 46 + n + e.centralExtra + comment;
        e.localExtra = static_cast<std::uint16_t>(get16(zip, e.localOffset + 28));
        // The local header has its own name and extra lengths, which may differ from the central
        // ones. At offset 0, a 5-byte name and 24 extra bytes put the data at 30 + 5 + 24 = 59.
        const std::size_t data = e.localOffset + 30 + get16(zip, e.localOffset + 26) + e.localExtra;
        e.compressed.assign(zip.begin() + static_cast<std::ptrdiff_t>(data),
                            zip.begin() + static_cast<std::ptrdiff_t>(data + csize));
        if (e.method == 0) {
            e.data = e.compressed;
        } else {
            // The recorded size fixes the output buffer, so inflate cannot write past it.
            e.data.resize(size);
            uLongf got = size;
            z_stream z{};
            inflateInit2(&z, -MAX_WBITS);
            z.next_in = e.compressed.data();
            z.avail_in = static_cast<uInt>(e.compressed.size());
            z.next_out = e.data.data();
            z.avail_out = static_cast<uInt>(got);
            inflate(&z, Z_FINISH);
            inflateEnd(&z);
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

}  // namespace zipfix
