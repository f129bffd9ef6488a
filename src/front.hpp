// File operations of the library front, exposed for tests.
#pragma once

#include <filesystem>

#include "quorlix/quorlix.hpp"

namespace quorlix {

// Permission bits of a file written by CleanFile.
inline constexpr unsigned OutputFileMode = 0644;

// Reads a whole file of at most MaxInputBytes; the size is taken from the file
// system first, so an oversized file is refused before any byte is read.
Error readLimited(const std::filesystem::path& path, Bytes& out);

// True when both paths name the same file after making them absolute and
// cleaning them lexically (links are not followed, case is not folded).
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes `bytes` to a ".quorlix-*" file beside `path`, sets `mode`, syncs and
// renames it over `path`. On failure the temporary file is removed and `path`
// is untouched.
Error writeAtomic(const std::filesystem::path& path, ByteView bytes, unsigned mode);

}  // namespace quorlix
