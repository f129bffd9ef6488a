// ISO base media file format boxes: one bounds-checked reader for box
// headers and one for the fields inside a box, shared by the HEIF/AVIF
// cleaning and inspection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {

// A four-character code as the big-endian number its bytes spell.
constexpr std::uint32_t fourCC(const char (&s)[5]) noexcept {
    return (std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(s[3])};
}

// One box as found in its parent; it lies wholly inside the parent.
struct Box {
    std::size_t offset = 0;   // first byte of the size field
    std::size_t header = 0;   // 8, or 16 with a 64-bit size
    std::size_t size = 0;     // header and payload
    std::uint32_t type = 0;
    bool largeSize = false;   // the size is in the 64-bit field
    bool toEnd = false;       // the size field was 0: the box runs to the end of its parent

    std::size_t payload() const noexcept { return offset + header; }
    std::size_t payloadSize() const noexcept { return size - header; }
    std::size_t end() const noexcept { return offset + size; }
    bool is(std::uint32_t code) const noexcept { return type == code; }
};

// Reads the box at `offset` of `input`, which must end at or before `limit`.
// Fails with "truncated box header" or "invalid box size" (malformed image).
Error readBox(ByteView input, std::size_t offset, std::size_t limit, Box& box);

// Reads big-endian fields one after another from a byte range, never past
// its end. A read past the end (or of a width other than 0, 1, 2, 4 or 8)
// marks the reader failed and yields 0; the caller tests ok() once after a
// group of reads.
class FieldReader {
public:
    FieldReader(ByteView input, std::size_t begin, std::size_t end) noexcept
        : input_(input), pos_(begin), end_(end <= input.size() ? end : input.size()) {}

    std::uint64_t read(unsigned width) noexcept;
    std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(read(1)); }
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(read(2)); }
    std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(read(4)); }
    // A string ended by a zero byte, or by the end of the range (some writers
    // leave the last zero out). The zero is consumed.
    std::string_view cstring() noexcept;
    void skip(std::size_t n) noexcept;

    bool ok() const noexcept { return ok_; }
    std::size_t pos() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return end_ - pos_; }
    bool atEnd() const noexcept { return pos_ == end_; }

private:
    ByteView input_;
    std::size_t pos_;
    std::size_t end_;
    bool ok_ = true;
};

// Bytes that replace `length` input bytes at `offset`: `literal`, then zeros.
struct Edit {
    std::size_t offset = 0;
    std::size_t length = 0;
    Bytes literal;
};

// Appends `value` big-endian in `width` bytes (1, 2, 4 or 8).
void appendBE(Bytes& out, std::uint64_t value, unsigned width);

// Appends a box header of `size` bytes in the form `largeSize` asks for.
void appendBoxHeader(Bytes& out, std::uint32_t type, std::uint64_t size, bool largeSize);

// ---- byte ranges -------------------------------------------------------------

// Bytes [begin, end) of the input.
struct Interval {
    std::uint64_t begin = 0, end = 0;
};

// Sorts and joins touching or overlapping intervals.
std::vector<Interval> joined(std::vector<Interval> v);

// Whether `x` shares a byte with any of `sorted` (as joined() gives them).
bool intersects(const std::vector<Interval>& sorted, const Interval& x);

}  // namespace quorlix
