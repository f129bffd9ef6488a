// Inflating a zlib stream (RFC 1950 around RFC 1951), for builds without
// zlib (the WebAssembly build): the compressed text of PNG files. It gives
// what zlib's inflate gives when handed the whole input and read until it
// stops: everything decoded before the stream ends, the input runs out or the
// data turns out wrong. The native tests compare it with zlib's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlix::portable {

// Appends to `out` what the zlib stream of `size` bytes at `data` inflates
// to, stopping once at least `limit` bytes are out (the excess is not cut).
void zlibInflate(const std::uint8_t* data, std::size_t size, std::size_t limit, std::string& out);

}  // namespace quorlix::portable
