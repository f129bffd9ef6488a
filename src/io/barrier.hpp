// Replacing the files of a batch with one flush instead of two per file.
//
// Each file is written to a temporary file beside its target and its
// writeback is started without waiting; the temporary file is then held
// here. At the barrier (every so many files or bytes, and at the end) the
// file systems involved are flushed once each, every held file is renamed
// over its target, and every folder touched is synced once. Until the
// barrier no target has changed; after it every target is whole. See
// docs/batch-flush.md for the ordering this relies on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace quorlix::io {

class TempFile;

class Barrier {
public:
    // When a barrier falls due. Temporary files are closed while they wait,
    // so the count bounds the names held and the signal table's use, the
    // bytes what one flush has to wait for.
    struct Limits {
        std::size_t files = 1000;
        std::uint64_t bytes = std::uint64_t{256} << 20;
        // Descriptors a round may hold: one per folder, and one per replaced
        // file while there is room (see `hold`).
        std::size_t descriptors = 256;
    };
    // The limits for a process allowed `openFiles` descriptors, of which
    // `workers` threads use a few each.
    static Limits limitsFor(std::size_t openFiles, std::size_t workers) noexcept;

    // Told at the barrier how the replacement went: no error once the file
    // is in place and its folder synced; else the error of the flush, the
    // rename or the folder's sync, naming the operation.
    using Done = std::function<void(Error)>;

    // A folder files wait in, held open by the barrier until they are
    // renamed (the caller's own descriptor may be closed meanwhile).
    class Folder;

    Barrier();
    explicit Barrier(Limits limits);
    // Temporary files still held are removed; their Done is not called.
    ~Barrier();
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // The barrier's hold on the folder open as `dirFd` (`dir` names it):
    // one per folder until the next barrier. Null, with errno, when the
    // folder cannot be held.
    std::shared_ptr<Folder> adopt(int dirFd, const std::filesystem::path& dir);
    static int descriptor(const Folder& folder) noexcept;

    // Takes a written, closed temporary file made in `folder` that is to
    // replace the entry `name` there (`shown` names it in messages).
    // `replaced`, when not negative, is a descriptor of the file the entry
    // names now: while the round has room, a copy of it is kept open until
    // the barrier is over, so the old file's blocks are freed after the
    // barrier's waits rather than inside them (freeing is slow where the
    // file system discards freed blocks at its commits).
    void hold(std::shared_ptr<Folder> folder, std::unique_ptr<TempFile> temp, const std::string& name,
              const std::filesystem::path& shown, std::uint64_t bytes, Done done, int replaced = -1);
    // Calls `done` in its turn at the barrier, without a file, so what is
    // told about a batch keeps the order of its files.
    void note(Done done);

    // Runs the barrier for every file held now.
    void flush();
    // The same, once a limit is reached; callers call it when whatever a
    // `done` of theirs reads is complete.
    void flushIfDue();

    // Removes every temporary file held, renaming none.
    void drop();

private:
    struct Kept;
    struct Held;
    struct Round;
    void run(Round& round);

    Limits limits_;
    std::mutex mutex_;     // guards round_
    std::mutex flushing_;  // one barrier at a time
    std::unique_ptr<Round> round_;
};

}  // namespace quorlix::io
