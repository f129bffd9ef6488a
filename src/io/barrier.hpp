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
    };

    // Told at the barrier how the replacement went: no error once the file
    // is in place and its folder synced; else the error of the flush, the
    // rename or the folder's sync (naming the operation), or the `verdict`
    // the file was handed over with.
    using Done = std::function<void(Error)>;

    Barrier();
    explicit Barrier(Limits limits);
    // Temporary files still held are removed; their Done is not called.
    ~Barrier();
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // Takes a written, closed temporary file that is to replace `target`.
    void hold(std::unique_ptr<TempFile> temp, const std::filesystem::path& target, std::uint64_t bytes,
              Error verdict, Done done);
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
    struct Held;
    void run(std::vector<Held>& batch);

    Limits limits_;
    std::mutex mutex_;       // guards held_ and bytes_
    std::mutex flushing_;    // one barrier at a time
    std::vector<Held> held_;
    std::uint64_t bytes_ = 0;
};

}  // namespace quorlix::io
