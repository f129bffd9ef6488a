// The file layer: reading inputs, comparing paths, output permissions and the
// atomic, durable replacement of an output file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "io/barrier.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {
// "input exceeds 536870912 bytes" (shared with the in-memory entry points).
Error inputTooLarge();
}  // namespace quorlix

namespace quorlix::io {

// ---- reading ------------------------------------------------------------------

using quorlix::inputTooLarge;

// Reads a whole file of at most MaxInputBytes; the size is taken from the file
// system first, so an oversized file is refused before any byte is read. When
// `mode` is given it receives the file's permission bits.
Error readLimited(const std::filesystem::path& path, Bytes& out, unsigned* mode = nullptr);

// Reads a whole file straight into `out`, `sizeHint` being the size the file
// system gave. Devices, pipes and files of /proc give a size of 0 and then
// deliver any amount, so the reading also stops once more than MaxInputBytes
// bytes have come in, with the error the size test gives.
Error readWhole(const std::filesystem::path& path, Bytes& out, std::uint64_t sizeHint);

// As readWhole, from a file already open as `fd` (left open); errors name
// `shown`.
Error readOpen(int fd, const std::filesystem::path& shown, Bytes& out, std::uint64_t sizeHint);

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

// ---- outputs that are not regular files ----------------------------------------

// What stands at an output path.
enum class OutputKind : std::uint8_t {
    File,    // nothing yet, a regular file or a folder: replaced by a rename (which a folder refuses)
    Stream,  // a FIFO or a character device (/dev/null, a terminal, a pipe): written directly
};

// Looks at what `path` leads to, symbolic links followed. A socket or a
// block device is refused ("output <path> is not a regular file (...)"):
// nothing is ever renamed over them.
Error outputKind(const std::filesystem::path& path, OutputKind& kind);

// The same for the entry `name` of the folder open as `dirFd`, a symbolic
// link there not followed (a rename replaces the link itself); `shown`
// names the entry in messages.
Error outputKindAt(int dirFd, const char* name, const std::filesystem::path& shown, OutputKind& kind);

// Writes all of `bytes` to an open FIFO, device or file; errors are
// "write <shown>: ...".
Error writeAll(int fd, const std::filesystem::path& shown, ByteView bytes);

// Opens the FIFO or character device at `path` for writing (waiting for a
// reader, as any writer of a FIFO does) and writes `bytes` to it directly:
// nothing is replaced, there is no temporary file.
Error writeStream(const std::filesystem::path& path, ByteView bytes);

// ---- writing ------------------------------------------------------------------

// Writes `bytes` to a ".quorlix-*" file beside `path`, sets `mode` (exactly:
// the umask does not apply), syncs it, renames it over `path` and syncs the
// directory, so the new entry survives a power cut. On failure before the
// rename the temporary file is removed and `path` is untouched; errors name
// `path`, never the temporary file. While the temporary file exists it is
// registered for removal on a signal (see quorlix/signals.hpp). A FIFO or character device at `path` is written
// directly instead (see writeStream); a socket or block device is refused.
Error writeAtomic(const std::filesystem::path& path, ByteView bytes, unsigned mode);

// As writeAtomic, inside the folder open as `dirFd` (`dir` naming it in
// messages): the temporary file is created, and renamed onto `name`, with
// openat and renameat there, never following a symbolic link, so a folder
// swapped for a link after it was opened cannot send the file elsewhere. An
// entry `name` that is a FIFO or character device is written directly; a
// link there is replaced, not followed. `prepare`, when given, runs on the
// filled temporary file before it is synced (to give it an owner).
using PrepareFunction = std::function<void(int fd)>;
Error writeAtomicAt(int dirFd, const std::filesystem::path& dir, const std::string& name, ByteView bytes,
                    unsigned mode, const PrepareFunction& prepare = PrepareFunction());

// As writeAtomic, with `fill` writing the temporary file's content through
// its open descriptor (for instance an edit plan, with kernel copies); an
// error from `fill` removes the temporary file and leaves `path` untouched.
// `fill` writes at offsets, so a FIFO or character device at `path` is
// refused here ("... is not a regular file"); callers write those with
// writeStream. The path `fill` is given is `path`, for its messages: errors
// of the temporary file name the output it becomes, never the temporary name.
using FillFunction = std::function<Error(int fd, const std::filesystem::path& shown)>;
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

// A file's access and modification times, to the nanosecond.
struct FileTimes {
    struct timespec access {};
    struct timespec modified {};
};

// The times of the file at `path` (links followed).
Error fileTimes(const std::filesystem::path& path, FileTimes& times);

// As the writeAtomicWith above, the temporary file given `times` (when not
// null) before it takes the output's place.
Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check, const FileTimes* times);

// What a replacement in a held folder does besides writing the content.
struct ReplaceOptions {
    // Set on the temporary file before it takes the target's place.
    const FileTimes* times = nullptr;
    // When given, the replacement waits for the barrier: the temporary file
    // is written with its writeback started, closed and handed over, and
    // `done` hears at the barrier how the replacement went. Errors before
    // the handing over are returned and `done` is not called. An entry that
    // is a FIFO or character device is written at once, as without it.
    Barrier* barrier = nullptr;
    Barrier::Done done;
    // With a barrier: a descriptor of the file being replaced (see
    // Barrier::hold), or -1.
    int replaced = -1;
};

Error writeAtomicAt(int dirFd, const std::filesystem::path& dir, const std::string& name, ByteView bytes,
                    unsigned mode, const PrepareFunction& prepare, const ReplaceOptions& options);

// ---- leftovers ----------------------------------------------------------------

// Removes from the folder open as `dirFd` the temporary files of this
// program's naming scheme whose writer is gone: the process id in the name
// no longer runs, or the file is older than the system's last boot. Returns
// how many were removed.
std::size_t removeLeftovers(int dirFd);

}  // namespace quorlix::io
