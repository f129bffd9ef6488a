// Many files at once: clean in place, into a mirror folder, or check only,
// over files and folders named on the command line or listed in a file.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "flags.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix::cli::batch {

// The command-line options of the batch forms.
struct Settings {
    bool inplace = false;
    std::string outdir;
    bool force = false;
    bool check = false;
    bool recursive = false;
    std::string ext;
    bool hidden = false;
    std::string filesFrom;
    bool nul = false;
    std::uint64_t jobs = 0;  // 0: one per CPU
    bool quiet = false;
    bool outdirGiven = false;  // noted by requested()
};

// Registers the batch options on `flags`, storing into `settings`.
void registerFlags(FlagSet& flags, Settings& settings);

// Whether the last parse gave any batch option: only then does the program
// work in a batch form. Notes in `settings` which options were given.
bool requested(const FlagSet& flags, Settings& settings);

// What the single-file options say that matters to a batch.
struct Common {
    bool json = false;
    bool info = false;     // refused in a batch
    bool verbose = false;  // refused in a batch
    bool preserveTimes = false;
    CleanOptions clean;
    bool findings = false;  // with -check: the categories of findings per file
};

// Runs a batch over `paths` and returns the exit code. On SIGINT, SIGTERM or SIGHUP
// the workers stop, the summary is printed and the process ends by the signal.
int run(const Settings& settings, const Common& common, std::span<const std::string> paths, std::ostream& out,
        std::ostream& err);

// The help text's lines for the batch forms.
void printHelp(std::ostream& err, std::string_view program);

}  // namespace quorlix::cli::batch
