// The file layer: reading inputs, comparing paths, output permissions and the
// atomic, durable replacement of an output file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "quorlix/quorlix.hpp"

namespace quorlix::io {

// ---- reading ------------------------------------------------------------------

// "input exceeds 536870912 bytes".
Error inputTooLarge();

// Reads a whole file of at most MaxInputBytes; the size is taken from the file
// system first, so an oversized file is refused before any byte is read. When
// `mode` is given it receives the file's permission bits.
Error readLimited(const std::filesystem::path& path, Bytes& out, unsigned* mode = nullptr);

// Reads a whole file straight into `out`, `sizeHint` being the size the file
// system gave. Devices, pipes and files of /proc give a size of 0 and then
// deliver any amount, so the reading also stops once more than MaxInputBytes
// bytes have come in, with the error the size test gives.
Error readWhole(const std::filesystem::path& path, Bytes& out, std::uint64_t sizeHint);

// ---- paths --------------------------------------------------------------------

// True when both paths name the same file after making them absolute and
// cleaning them lexically (links are not followed, case is not folded).
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// True when writing `output` would replace the directory entry of `input`:
// both lead to the same entry once every symbolic link is resolved (a link
// to the folder, "here/a.jpg" with "here" -> ".", a link to the input, an
// input that is a link to the output). A hard link is another entry of the
// same file: replacing it leaves the input's entry and content alone.
bool namesInputEntry(const std::filesystem::path& input, const std::filesystem::path& output);

// ---- permissions --------------------------------------------------------------

// The most an output may allow: read for all, write for the owner.
inline constexpr unsigned OutputModeMax = 0644;

// The process's file mode creation mask, read without changing it (from
// /proc/self/status, or as it was when the program started where that file
// is missing), so threads never see it altered.
unsigned processUmask() noexcept;

// The permission bits of an output made from an input with `inputMode`:
// 0644 narrowed by the input's bits and the umask.
constexpr unsigned outputMode(unsigned inputMode, unsigned umask) noexcept {
    return OutputModeMax & inputMode & ~umask;
}

// ---- writing ------------------------------------------------------------------

// Writes `bytes` to a ".quorlix-*" file beside `path`, sets `mode` (exactly:
// the umask does not apply), syncs it, renames it over `path` and syncs the
// directory, so the new entry survives a power cut. On failure before the
// rename the temporary file is removed and `path` is untouched. While the
// temporary file exists it is registered for removal on a signal (see
// quorlix/signals.hpp).
Error writeAtomic(const std::filesystem::path& path, ByteView bytes, unsigned mode);

// As writeAtomic, with `fill` writing the temporary file's content through
// its open descriptor (for instance an edit plan, with kernel copies); an
// error from `fill` removes the temporary file and leaves `path` untouched.
using FillFunction = std::function<Error(int fd, const std::filesystem::path& temp)>;
Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill);

// As above, with `check` looking at the filled temporary file while its
// bytes travel to the disk: writeback is started, `check` runs, and only then
// does the sync wait for the disk. What `check` finds does not stop the
// replacement: its error is returned once `path` has been replaced and the
// directory synced, as if it had looked at `path` afterwards. Errors of the
// replacement itself come first. A check ended by its context (an error that
// is ErrCanceled or ErrDeadlineExceeded) has no verdict: that error is
// returned before the rename, and `path` stays as it was.
using CheckFunction = std::function<Error(const std::filesystem::path& temp)>;
Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check);

}  // namespace quorlix::io
