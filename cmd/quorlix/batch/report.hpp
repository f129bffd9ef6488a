// The batch's output: one line (text) or one JSON object per file, a
// summary at the end, and a progress line on a terminal.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace quorlix::cli::batch {

struct ReportStyle {
    Mode mode = Mode::InPlace;
    bool json = false;
    bool quiet = false;     // only failures and the summary
    bool progress = false;  // a progress line on `err`
};

// Receives outcomes from any thread and writes them whole, one at a time.
class Reporter {
public:
    Reporter(std::ostream& out, std::ostream& err, ReportStyle style);

    void add(const FileOutcome& file);
    // A warning about a file given after its outcome, on the error stream.
    void warn(const std::string& path, const std::string& warning);
    // The summary; `interrupted` when a signal stopped the batch.
    void finish(bool interrupted);
    Tally tally() const;

private:
    void clearProgress();
    void drawProgress(bool force);

    std::ostream& out_;
    std::ostream& err_;
    ReportStyle style_;
    mutable std::mutex mutex_;
    Tally tally_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_{};
    bool progressShown_ = false;
};

// The text line of one file, without the line break.
std::string textLine(const FileOutcome& file);
// The JSON object of one file, without the line break.
std::string jsonLine(const FileOutcome& file);
// What a report says was (or would be) removed: "EXIF, XMP, 2 PNG chunks".
std::string removedList(const quorlix::Report& report);
// The same, one item each: "EXIF", "XMP", "2 PNG chunks".
std::vector<std::string> removedItems(const quorlix::Report& report);

}  // namespace quorlix::cli::batch
