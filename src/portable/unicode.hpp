// UTF-8 decoding and the printable test of quoted text without utf8proc, for
// builds that cannot link it (the WebAssembly build). They answer exactly as
// utf8proc_iterate and utf8proc_category do; the native tests compare them
// over every code point and every short byte sequence.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlix::portable {

// The UTF-8 character at the start of `data` (`size` bytes, at least one):
// its length and code point, or 0 when the bytes are not a valid,
// shortest-form encoding of a Unicode scalar value.
std::size_t decodeUTF8(const std::uint8_t* data, std::size_t size, std::int32_t& cp) noexcept;

// True for letters, marks, numbers, punctuation and symbols.
bool printable(std::int32_t cp) noexcept;

}  // namespace quorlix::portable
