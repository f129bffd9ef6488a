// The ZIP container: a strict reader of the central directory, bounded
// inflation through zlib, and a writer that plans the new archive.
#include "formats/documents/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "core/bytes.hpp"

namespace quorlix {

namespace {

// Signatures are compared as little-endian loads, so this one stands in the file as the bytes 50
// 4B 03 04.
constexpr std::uint32_t LocalSignature = 0x04034b50;
constexpr std::uint32_t CentralSignature = 0x02014b50;
constexpr std::uint32_t EndSignature = 0x06054b50;
constexpr std::size_t LocalHeaderBytes = 30;
constexpr std::size_t CentralHeaderBytes = 46;
// DEFLATE cannot expand one byte into more than 1032 (a run of length 258
// per 2 bits at best).
constexpr std::uint64_t DeflateMaxRatio = 1032;
// A data descriptor: signature, CRC and two sizes of 8 bytes at most.
constexpr std::size_t MaxDescriptorBytes = 24;

Error unsupportedZip(std::string_view why) { return Error::Detail(ErrUnsupportedImage, why); }

// Compares whole path components, not substrings: "a/../b" and "a/.." are refused, while "a..b"
// passes. A trailing slash only yields an empty last component, so directory entries such as "a/"
// are accepted.
bool badName(std::string_view name) noexcept {
    if (name.empty() || name.front() == '/') return true;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return true;
    if (name.size() >= 2 && name[1] == ':') return true;
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t end = name.find('/', at);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

// Lowers ASCII letters only and leaves other bytes as they are. The result serves as a key for
// spotting duplicates; entries keep their own spelling.
std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Writes the low 16 bits, low byte first, and drops the rest: 0x1234 becomes 34 12. put32 builds
// on this, low half first.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The time every entry gets: 1980-01-01 00:00, the first a DOS date holds.
constexpr std::uint16_t FixedTime = 0;
// A DOS date holds the day in bits 0 to 4, the month in bits 5 to 8 and the years since 1980 above
// them, so 1 January 1980 is 32 + 1 = 33.
constexpr std::uint16_t FixedDate = (1 << 5) | 1;

}  // namespace

// Matches the exact bytes, case included, although readZip refuses names that differ only in case.
// The pointer goes into `entries` and is lost when that vector changes.
const ZipEntry* ZipArchive::find(std::string_view name) const noexcept {
    for (const ZipEntry& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

bool startsZip(ByteView input) noexcept { return loadU32LE(input, 0) == LocalSignature; }

// Works in three passes: the end record, then each directory entry with its local header, then the
// layout of all entries together. `out` is filled along the way, so after an error it may hold
// part of the entries and must not be used.
Error readZip(ByteView input, ZipArchive& out) {
    out.entries.clear();
    const std::size_t end = zipEndRecord(input);
    if (end == ZipNoEnd) return malformed("ZIP archive without its end record");
    // These loads are dereferenced unchecked because zipEndRecord only returns an offset with the
    // full 22-byte record behind it, and the last field read here ends at byte 20.
    const std::uint16_t disk = *loadU16LE(input, end + 4), cdDisk = *loadU16LE(input, end + 6);
    const std::uint16_t onDisk = *loadU16LE(input, end + 8), count = *loadU16LE(input, end + 10);
    const std::uint32_t cdSize = *loadU32LE(input, end + 12), cdOffset = *loadU32LE(input, end + 16);
    // All-ones fields mean the real values stand in a ZIP64 record. This has to come before the
    // bounds checks, which would otherwise take the markers for real sizes.
    if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) return unsupportedZip("ZIP64 archive");
    if (disk != 0 || cdDisk != 0 || onDisk != count) return unsupportedZip("split ZIP archive");
    if (count > ZipMaxEntries) return malformed("ZIP archive with too many entries");
    // The sum is made in 64 bits so that two large 32-bit fields cannot wrap round to a small
    // value.
    if (std::uint64_t{cdOffset} + cdSize > end) return malformed("ZIP directory out of bounds");
    // Three entries need at least 3 * 46 = 138 bytes of directory. As the directory lies inside
    // the input, this also ties the reservation below to the input's real size.
    if (std::uint64_t{count} * CentralHeaderBytes > cdSize) return malformed("ZIP directory shorter than its entries");

    out.entries.reserve(count);
    std::unordered_set<std::string> names;
    std::uint64_t total = 0;
    std::size_t at = cdOffset;
    const std::size_t cdEnd = std::size_t{cdOffset} + cdSize;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!inBounds(cdEnd, at, CentralHeaderBytes) || loadU32LE(input, at) != CentralSignature)
            return malformed("damaged ZIP directory");
        ZipEntry e;
        e.flags = *loadU16LE(input, at + 8);
        e.method = *loadU16LE(input, at + 10);
        e.crc = *loadU32LE(input, at + 16);
        e.compressedSize = *loadU32LE(input, at + 20);
        e.size = *loadU32LE(input, at + 24);
        const std::uint16_t nameLength = *loadU16LE(input, at + 28), extraLength = *loadU16LE(input, at + 30),
                            commentLength = *loadU16LE(input, at + 32), entryDisk = *loadU16LE(input, at + 34);
        const std::uint32_t local = *loadU32LE(input, at + 42);
        const std::size_t recordBytes = CentralHeaderBytes + nameLength + extraLength + commentLength;
        // A second check is needed because the variable lengths are known only once the fixed 46
        // bytes are read. It must come before the name is copied.
        if (!inBounds(cdEnd, at, recordBytes)) return malformed("damaged ZIP directory");
        e.name.assign(reinterpret_cast<const char*>(input.data() + at + CentralHeaderBytes), nameLength);
        at += recordBytes;
        if (e.compressedSize == 0xFFFFFFFF || e.size == 0xFFFFFFFF || local == 0xFFFFFFFF)
            return unsupportedZip("ZIP64 archive");
        if (entryDisk != 0) return unsupportedZip("split ZIP archive");
        // Bit 0 marks an encrypted entry and bit 6 strong encryption.
        if (e.flags & 0x41) return unsupportedZip("encrypted ZIP entry " + e.name);
        if (e.method != 0 && e.method != 8) return unsupportedZip("ZIP entry compressed by method " + std::to_string(e.method));
        if (badName(e.name)) return malformed("ZIP entry name that leaves the archive or is empty");
        // The folded name is the key, so "Word/A.xml" and "word/a.xml" count as the same entry.
        if (!names.insert(folded(e.name)).second) return malformed("ZIP entry named twice: " + e.name);
        if (e.method == 0 && e.size != e.compressedSize) return malformed("stored ZIP entry whose sizes differ");
        // Ten compressed bytes may declare at most 10 * 1032 + 64 = 10384 bytes. The product is
        // made in 64 bits, as it can exceed 32.
        if (e.method == 8 && std::uint64_t{e.size} > std::uint64_t{e.compressedSize} * DeflateMaxRatio + 64)
            return malformed("ZIP entry larger than its compressed data can hold");
        // Adds up declared sizes, so an archive over the limit is refused before anything is
        // inflated.
        total += e.size;
        if (e.size > ZipMaxEntryBytes || total > ZipMaxTotalBytes) return malformed("ZIP entries too large to inflate");

        // The local header must agree with the directory.
        e.headerOffset = local;
        // The bound is the start of the directory, not the end of the input: a local header may
        // not reach into the directory.
        if (!inBounds(cdOffset, local, LocalHeaderBytes) || loadU32LE(input, local) != LocalSignature)
            return malformed("ZIP local header out of bounds");
        const std::uint16_t localNameLength = *loadU16LE(input, local + 26);
        const std::uint16_t localExtraLength = *loadU16LE(input, local + 28);
        // The name comparison stays inside the input even before the data offset is checked: the
        // header's fixed part ends by cdOffset, and the directory after it has just been shown to
        // hold a name of this same length.
        if (localNameLength != nameLength || *loadU16LE(input, local + 8) != e.method ||
            !std::equal(e.name.begin(), e.name.end(), input.begin() + local + LocalHeaderBytes))
            return malformed("ZIP local header disagrees with the directory");
        // Uses the local header's own extra length, which may differ from the directory's. Taking
        // the directory's value here would misplace the data.
        e.dataOffset = local + LocalHeaderBytes + localNameLength + localExtraLength;
        if (!inBounds(cdOffset, e.dataOffset, e.compressedSize)) return malformed("ZIP entry past its archive's end");
        out.entries.push_back(std::move(e));
    }

    // No two entries may share bytes: overlapping entries are how the worst
    // zip bombs multiply their output.
    struct Span {
        // Runs from the local header to the end of the compressed data, leaving out any data
        // descriptor, whose length is not known.
        std::size_t start, end;
        bool descriptor;  // a data descriptor may follow
        bool operator<(const Span& o) const { return start < o.start; }
    };
    std::vector<Span> spans;
    spans.reserve(out.entries.size());
    for (const ZipEntry& e : out.entries)
        spans.push_back({e.headerOffset, e.dataOffset + e.compressedSize, (e.flags & 0x08) != 0});
    std::sort(spans.begin(), spans.end());
    // Comparing neighbours is enough once sorted: if each entry starts at or after the end of the
    // one before, no two can overlap. Entries that merely touch pass.
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].start < spans[i - 1].end) return malformed("overlapping ZIP entries");
    // Nor may bytes lie between them that no entry of the directory holds:
    // an entry left out of the directory is a part some readers still find
    // (by its local header) and cleaning would never see. Only a data
    // descriptor, at most 24 bytes, may follow an entry's data.
    if (spans.empty()) return malformed("ZIP archive without entries");
    // Starting at 0 with no descriptor allowed means the first entry must begin at the first byte,
    // so an archive with anything in front of it is refused.
    std::size_t next = 0;
    bool descriptor = false;
    for (const Span& span : spans) {
        // If an entry with flag bit 3 ends at 100, the next may start at 116 but not at 130;
        // without the bit it must start at 100. The subtraction cannot wrap, since overlaps are
        // already refused.
        if (span.start != next && !(descriptor && span.start - next <= MaxDescriptorBytes))
            return malformed("ZIP archive with bytes outside its entries");
        next = span.end;
        descriptor = span.descriptor;
    }
    // The same rule for the gap between the last entry and the directory.
    if (cdOffset != next && !(descriptor && cdOffset - next <= MaxDescriptorBytes))
        return malformed("ZIP archive with bytes outside its entries");
    return {};
}

// Expects an entry that readZip accepted for this same `input`, since the offsets are not checked
// again. After an error the contents of `out` are not to be used.
Error inflateEntry(ByteView input, const ZipEntry& entry, Bytes& out) {
    const ByteView data = input.subspan(entry.dataOffset, entry.compressedSize);
    if (entry.method == 0) {
        out.assign(data.begin(), data.end());
    } else {
        // Not cleared first: a buffer used again keeps its pages, and inflate
        // writes every byte.
        out.resize(entry.size);
        z_stream z{};
        // Negative window bits select raw DEFLATE, without the zlib header and checksum that ZIP
        // entries do not carry.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return outOfMemory();
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        std::uint8_t spare = 0;
        // An empty vector may have a null data pointer, which inflate rejects even with no room
        // asked for. The spare byte gives it a valid address while avail_out stays 0.
        z.next_out = out.empty() ? &spare : out.data();
        z.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&z, Z_FINISH);
        // One byte more than declared would mean the sizes lie.
        if (rc == Z_BUF_ERROR && z.avail_out == 0 && out.empty()) rc = Z_DATA_ERROR;
        // Both conditions are needed: a stream that ends early falls short of the size, and one
        // that would run past it never reaches its end in this buffer.
        const bool whole = rc == Z_STREAM_END && z.total_out == entry.size;
        inflateEnd(&z);
        if (!whole) return malformed("ZIP entry " + entry.name + " does not inflate to its size");
    }
    if (crc32(0, out.data(), static_cast<uInt>(out.size())) != entry.crc)
        return malformed("ZIP entry " + entry.name + " fails its CRC");
    return {};
}

// `out` views either `scratch` or `input`, so reusing `scratch` for another entry invalidates the
// view of an earlier inflated one.
Error entryBytes(ByteView input, const ZipEntry& entry, Bytes& scratch, ByteView& out) {
    if (entry.method != 0) {
        if (Error err = inflateEntry(input, entry, scratch)) return err;
        out = scratch;
        return {};
    }
    out = input.subspan(entry.dataOffset, entry.compressedSize);
    if (crc32(0, out.data(), static_cast<uInt>(out.size())) != entry.crc)
        return malformed("ZIP entry " + entry.name + " fails its CRC");
    return {};
}

Bytes deflateBytes(ByteView data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    // With deflateBound's worst-case size, a single call with Z_FINISH can complete the stream;
    // the buffer is then cut to the bytes written.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::bad_alloc();
    return out;
}

void ZipWriter::header(std::string_view name, std::uint16_t flags, std::uint16_t method, std::uint32_t crc,
                       std::uint32_t compressed, std::uint32_t size) {
    // The offset is taken before the header is inserted, so it points at the header itself. The
    // caller must add exactly `compressed` bytes of data next, before any other header.
    written_.push_back({std::string(name), flags, method, crc, compressed, size, plan_.outputSize()});
    Bytes h;
    h.reserve(LocalHeaderBytes + name.size());
    put32(h, LocalSignature);
    put16(h, method == 8 ? 20 : 10);
    put16(h, flags);
    put16(h, method);
    put16(h, FixedTime);
    put16(h, FixedDate);
    put32(h, crc);
    put32(h, compressed);
    put32(h, size);
    put16(h, static_cast<std::uint32_t>(name.size()));
    put16(h, 0);
    h.insert(h.end(), name.begin(), name.end());
    plan_.insert(h);
}

// The entry's offsets must refer to the input the plan edits. Flags 0x080E, for example, come out
// as 0x0806, losing the descriptor bit.
void ZipWriter::copy(const ZipEntry& entry) {
    // Sizes and CRC go in the local header, so no data descriptor follows;
    // of the flags only UTF-8 names and the deflate level hint stay.
    header(entry.name, entry.flags & 0x0806, entry.method, entry.crc, entry.compressedSize, entry.size);
    plan_.keep(entry.dataOffset, entry.compressedSize);
}

// Writes `data` deflated when that makes it smaller, and says whether it did.
bool ZipWriter::addDeflated(std::string_view name, ByteView data, std::uint32_t crc) {
    const Bytes packed = deflateBytes(data);
    // Nothing has been written to the plan yet, so on false the caller can still write the entry
    // stored. Equal size counts as no gain, and empty data therefore ends up stored.
    if (packed.size() >= data.size()) return false;
    header(name, 0x0800, 8, crc, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size()));
    plan_.insert(packed);
    return true;
}

void ZipWriter::add(std::string_view name, ByteView data, bool store) {
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    if (!store && addDeflated(name, data, crc)) return;
    header(name, 0x0800, 0, crc, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size()));
    plan_.insert(data);
}

void ZipWriter::addStashed(std::string_view name, std::size_t offset, std::size_t length, bool store) {
    // The view is good until the plan's literals grow: read before header().
    const ByteView data = plan_.stashed(offset, length);
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    if (!store && addDeflated(name, data, crc)) return;
    header(name, 0x0800, 0, crc, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(length));
    // Names the bytes by offset, not through `data`, because header() has just added to the plan
    // and may have moved them.
    plan_.insertStashed(offset, length);
}

// Call once, after the last entry: the directory lists what header() recorded, in the order
// written, and starts where the plan's output now ends.
void ZipWriter::finish() {
    const std::size_t cdOffset = plan_.outputSize();
    Bytes cd;
    for (const Written& w : written_) {
        put32(cd, CentralSignature);
        put16(cd, 20);  // made by: MS-DOS, ZIP 2.0
        put16(cd, w.method == 8 ? 20 : 10);
        put16(cd, w.flags);
        put16(cd, w.method);
        put16(cd, FixedTime);
        put16(cd, FixedDate);
        put32(cd, w.crc);
        put32(cd, w.compressed);
        put32(cd, w.size);
        put16(cd, static_cast<std::uint32_t>(w.name.size()));
        put16(cd, 0);  // extra
        put16(cd, 0);  // comment
        put16(cd, 0);  // disk
        put16(cd, 0);  // internal attributes
        put32(cd, 0);  // external attributes
        put32(cd, static_cast<std::uint32_t>(w.offset));
        cd.insert(cd.end(), w.name.begin(), w.name.end());
    }
    put32(cd, EndSignature);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, static_cast<std::uint32_t>(written_.size()));
    put16(cd, static_cast<std::uint32_t>(written_.size()));
    // At this point `cd` also holds the end signature and four 16-bit fields, 12 bytes to take
    // off. One entry with a 5-byte name gives 63 - 12 = 51, which is 46 + 5.
    put32(cd, static_cast<std::uint32_t>(cd.size() - 4 - 2 * 4));
    put32(cd, static_cast<std::uint32_t>(cdOffset));
    put16(cd, 0);
    plan_.insert(cd);
}

}  // namespace quorlix
