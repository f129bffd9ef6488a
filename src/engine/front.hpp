// The file layer and the verification pass of CleanFile, exposed for tests.
#pragma once

#include "io/files.hpp"
#include "io/verify_written.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {

using io::readLimited;
using io::samePath;
using io::writeAtomic;

// The permission bits of an output made from an ordinary input (0644) under
// the usual umask (022); see io::outputMode for the rule.
inline constexpr unsigned OutputFileMode = io::OutputModeMax;

// The check CleanFile runs on what it wrote: cleaning it again must succeed
// and give back the very same bytes with nothing removed. Otherwise
// "post-clean verification failed: ..." saying what the second pass found.
inline Error verifyCleaned(const Context& ctx, ByteView written, const CleanOptions& options = {}) {
    return io::checkSecondPass(ctx, written, options);
}

// CleanFile, the output given `times` (when not null) before it takes the
// output path's place.
CleanFileResult cleanFileWith(const Context& ctx, const std::filesystem::path& input,
                              const std::filesystem::path& output, const CleanOptions& options,
                              const io::FileTimes* times) noexcept;

// True when the file at `path` starts like a movie (MP4, MOV, 3GP, M4V):
// the batch then hands it to the file entry points, which map it whatever
// its size, instead of reading it whole.
bool movieFile(const std::filesystem::path& path);

// The report CleanFile would give for `input`, planned without writing
// anything: the check mode of the batch for movies.
CleanFileResult planFile(const Context& ctx, const std::filesystem::path& input, const CleanOptions& options);

// Cleaning `input` with `options`, planned only: its report, and whether the
// output would differ from the input at all. The check mode of the batch
// asks it what -thorough would still take from a file the default cleaning
// leaves as it is.
struct PlannedBytes {
    Report report;
    bool changes = false;
    Error error;
};
PlannedBytes planBytes(const Context& ctx, ByteView input, const CleanOptions& options);

}  // namespace quorlix
