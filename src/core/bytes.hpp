// Bounds-checked reads over a read-only byte view. Every walker reads input
// through these, so an offset past the end yields "no value" instead of a read
// outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorlix/quorlix.hpp"

namespace quorlix {

// True when [off, off + n) lies inside a buffer of `size` bytes; no overflow
// for any arguments.
constexpr bool inBounds(std::uint64_t size, std::uint64_t off, std::uint64_t n) noexcept {
    return off <= size && n <= size - off;
}

constexpr std::optional<std::uint16_t> loadU16BE(ByteView v, std::size_t off) noexcept {
    if (!inBounds(v.size(), off, 2)) return std::nullopt;
    return static_cast<std::uint16_t>((v[off] << 8) | v[off + 1]);
}

constexpr std::optional<std::uint16_t> loadU16LE(ByteView v, std::size_t off) noexcept {
    if (!inBounds(v.size(), off, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(v[off] | (v[off + 1] << 8));
}

constexpr std::optional<std::uint32_t> loadU32BE(ByteView v, std::size_t off) noexcept {
    if (!inBounds(v.size(), off, 4)) return std::nullopt;
    return (std::uint32_t{v[off]} << 24) | (std::uint32_t{v[off + 1]} << 16) |
           (std::uint32_t{v[off + 2]} << 8) | std::uint32_t{v[off + 3]};
}

constexpr std::optional<std::uint32_t> loadU32LE(ByteView v, std::size_t off) noexcept {
    if (!inBounds(v.size(), off, 4)) return std::nullopt;
    return std::uint32_t{v[off]} | (std::uint32_t{v[off + 1]} << 8) |
           (std::uint32_t{v[off + 2]} << 16) | (std::uint32_t{v[off + 3]} << 24);
}

// True when `v` holds at least `prefix.size()` bytes and begins with them.
inline bool hasPrefix(ByteView v, std::string_view prefix) noexcept {
    if (v.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (v[i] != static_cast<std::uint8_t>(prefix[i])) return false;
    return true;
}

// True when the 4 bytes at `off` spell `fourcc` exactly.
inline bool fourCCAt(ByteView v, std::size_t off, std::string_view fourcc) noexcept {
    return inBounds(v.size(), off, 4) && hasPrefix(v.subspan(off, 4), fourcc);
}

// Appends input bytes [off, off + n) to `out`; the caller has checked bounds.
inline void appendRange(Bytes& out, ByteView input, std::size_t off, std::size_t n) {
    const std::uint8_t* first = input.data() + off;
    out.insert(out.end(), first, first + n);
}

}  // namespace quorlix
