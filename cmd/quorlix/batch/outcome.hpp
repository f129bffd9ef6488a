// What happened to one file of a batch, and the tally over all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace quorlix::cli::batch {

enum class Mode { InPlace, OutDir, Check };

enum class Outcome {
    Cleaned,  // metadata removed (written in place or into the output folder)
    Clean,    // nothing to remove: left as it is, or copied into the output folder
    Found,    // check mode: cleaning would remove something, or something that
              // may say where or who stays (the report's NotRemoved); the
              // other modes: the file is left as it is, and such data stays
    Skipped,  // a walked file that is no image
    Failed,
};

// The word for an outcome, in text lines and JSON.
std::string_view outcomeName(Outcome outcome) noexcept;

struct FileOutcome {
    std::string path;
    Outcome outcome = Outcome::Failed;
    std::optional<quorlix::Report> report;  // when the file was read as an image
    std::string message;                    // the error, or why the file was skipped
    // The message with the file names in it as given, for JSON, when it
    // differs from `message` (which quotes names a terminal must not print).
    std::string plainMessage;
    std::string output;                     // the file written under the output folder
    std::string warning;                    // something the user must know even on success
    // Check mode with -findings: the categories of what the file gives away.
    std::optional<std::vector<std::string>> findings;
    // Check mode without -thorough, for a file the cleaning asked for leaves
    // as it is: what -thorough would still remove ("ICC profile", "vendor"),
    // when it would remove anything.
    std::optional<std::vector<std::string>> thoroughRemoves;
};

struct Tally {
    std::int64_t cleaned = 0, clean = 0, found = 0, skipped = 0, failed = 0;
    std::int64_t bytesRemoved = 0;  // or, in check mode, removable

    std::int64_t files() const noexcept { return cleaned + clean + found + skipped + failed; }
    void add(const FileOutcome& file) noexcept;
};

}  // namespace quorlix::cli::batch
