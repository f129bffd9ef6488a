// Removing temporary files when a signal ends the process.
//
// CleanFile writes its output to a temporary file beside the output path and
// renames it into place. A signal that ends the process in between would
// leave that file behind. The library installs no signal handler by itself:
// a program opts in with InstallSignalCleanup(), or calls
// RemoveTemporaryFiles() from a handler of its own.
#pragma once

#include "quorlix/quorlix.hpp"

namespace quorlix {

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the temporary
// files of the writes in progress (only those, by the names they were created
// with), restore the signal's default action and raise it again, so the
// process ends as the signal would have ended it (a shell reports 130 after
// Ctrl-C). A signal that is ignored or already has a handler is left as it
// is. Call it once from main, preferably before starting threads.
Error InstallSignalCleanup() noexcept;

// Removes the temporary files of the writes in progress. Async-signal-safe:
// meant for a program's own signal handler. The writes they belonged to fail
// afterwards; call it only when the process is about to end.
void RemoveTemporaryFiles() noexcept;

}  // namespace quorlix
