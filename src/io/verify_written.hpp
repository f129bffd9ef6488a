// The verification pass of CleanFile: the file just written, cleaned again,
// must come back unchanged. The second cleaning is only planned — no output
// is built — and the written file is mapped, not copied.
#pragma once

#include <filesystem>

#include "io/input_file.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix::io {

// Checks that cleaning `written` again with `options` succeeds and gives back
// the very same bytes. Otherwise "post-clean verification failed: ..." with
// the second cleaning's error, or saying what a second pass would remove
// (wrapping ErrMetadataRemains when it names metadata).
Error checkSecondPass(const Context& ctx, ByteView written, const CleanOptions& options);

// checkSecondPass over the file at `path`, opened without a size check first
// ("open <path>: ...", "read <path>: ..."). A file truncated under the
// mapping is read again and checked as it now is.
Error verifyWritten(const Context& ctx, const std::filesystem::path& path, const CleanOptions& options);

// The same, loading the file into `file` as `load` says: an InputFile that
// read the input lends its buffer, whose pages are already in place.
// `shownAs`, when given, is the name errors use for the file.
Error verifyWritten(const Context& ctx, const std::filesystem::path& path, const CleanOptions& options,
                    InputFile& file, InputFile::Load load, const std::filesystem::path* shownAs = nullptr);

}  // namespace quorlix::io
