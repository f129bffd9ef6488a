// The ZIP container of office documents: reading its central directory with
// every check a hostile archive needs, inflating one entry within a bound, and
// writing a new archive as an edit plan in which the compressed data of each
// unchanged entry is a range of the input, never recompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "engine/internal.hpp"

namespace quorlix {

// The most entries an archive may hold.
inline constexpr std::size_t ZipMaxEntries = 20000;
// The largest uncompressed size of one entry that is inflated, and of all
// the entries of an archive together as their headers declare them.
inline constexpr std::uint64_t ZipMaxEntryBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t ZipMaxTotalBytes = std::uint64_t{4} << 30;

// Where the end record starts: the last one whose comment reaches the end of
// the file (not one written inside a comment), or npos when there is none.
// Inline, for recognising a package needs no library.
inline constexpr std::size_t ZipNoEnd = std::numeric_limits<std::size_t>::max();
inline std::size_t zipEndRecord(ByteView input) noexcept {
    constexpr std::size_t endBytes = 22;
    if (input.size() < endBytes) return ZipNoEnd;
    const std::size_t lowest = input.size() > endBytes + 0xFFFF ? input.size() - endBytes - 0xFFFF : 0;
    for (std::size_t at = input.size() - endBytes + 1; at-- > lowest;)
        if (loadU32LE(input, at) == 0x06054b50u && at + endBytes + *loadU16LE(input, at + 20) == input.size())
            return at;
    return ZipNoEnd;
}

struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::size_t headerOffset = 0;  // its local header
    std::size_t dataOffset = 0;    // its compressed data
};

// The entries in the order of the central directory.
struct ZipArchive {
    std::vector<ZipEntry> entries;
    // The entry named `name`, or nullptr.
    const ZipEntry* find(std::string_view name) const noexcept;
};

// True when `input` starts with a ZIP local header.
bool startsZip(ByteView input) noexcept;

// Reads the archive's directory. Refuses as malformed: a directory out of
// bounds, entries overlapping one another or the directory, local headers that
// disagree with the directory, names that are empty, absolute, hold "..",
// backslashes or zero bytes, names given twice (ignoring case), more than
// ZipMaxEntries entries, declared sizes past the bounds above or past what
// DEFLATE can reach; as unsupported: encrypted entries, methods other than
// stored and deflated, ZIP64 and split archives.
Error readZip(ByteView input, ZipArchive& out);

// The entry's uncompressed bytes, checked against its size and CRC.
Error inflateEntry(ByteView input, const ZipEntry& entry, Bytes& out);

// As inflateEntry, but a stored entry is given as the view of the input it
// stands in, checked, without a copy; `scratch` holds an inflated one.
Error entryBytes(ByteView input, const ZipEntry& entry, Bytes& scratch, ByteView& out);

// Deflates `data` (raw DEFLATE, as ZIP stores it).
Bytes deflateBytes(ByteView data);

// Writes an archive as an edit plan over `input`. Every entry gets the same
// time (1980-01-01 00:00), no extra field and no comment; the archive gets no
// comment.
class ZipWriter {
public:
    ZipWriter(ByteView input, EditPlan& plan) : input_(input), plan_(plan) {}
    // An entry of the input, its compressed data copied as it is.
    void copy(const ZipEntry& entry);
    // New contents for `name`: deflated, or stored when `store` is set or
    // deflating does not make it smaller.
    void add(std::string_view name, ByteView data, bool store = false);
    // As add(), for contents the plan already holds (EditPlan::stash): stored
    // without a copy.
    void addStashed(std::string_view name, std::size_t offset, std::size_t length, bool store);
    // The central directory and its end.
    void finish();

private:
    bool addDeflated(std::string_view name, ByteView data, std::uint32_t crc);
    void header(std::string_view name, std::uint16_t flags, std::uint16_t method, std::uint32_t crc,
                std::uint32_t compressed, std::uint32_t size);
    struct Written {
        std::string name;
        std::uint16_t flags, method;
        std::uint32_t crc, compressed, size;
        std::size_t offset;
    };
    ByteView input_;
    EditPlan& plan_;
    std::vector<Written> written_;
};

}  // namespace quorlix
