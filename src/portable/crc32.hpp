// The CRC-32 of PNG chunks (ISO 3309, as zlib's crc32 computes it), for
// builds without zlib (the WebAssembly build). The native tests compare it
// with zlib's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorlix::portable {

inline constexpr std::array<std::uint32_t, 256> Crc32Table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// Continues `crc` (0 to start) over `size` bytes at `data`.
inline std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = Crc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace quorlix::portable
