// The batch's output; see report.hpp.
#include "report.hpp"

#include <array>
#include <cstdio>

#include <utf8proc.h>

#include "report/json.hpp"
#include "report/quote.hpp"

namespace quorlix::cli::batch {

namespace {

using Clock = std::chrono::steady_clock;

// Progress is redrawn at most this often.
constexpr auto progressInterval = std::chrono::milliseconds(100);

// A zero count adds nothing, so the list names only what is there. The wording is the same for one
// and for many: 2 gives "2 GIF extensions" and 1 gives "1 GIF extensions".
void appendCount(std::vector<std::string>& list, std::int64_t count, std::string_view what) {
    if (count != 0) list.push_back(std::to_string(count) + " " + std::string(what));
}

void appendKind(std::vector<std::string>& list, bool present, std::string_view what) {
    if (present) list.emplace_back(what);
}

// The separator goes in front of an item once the text is non-empty: "EXIF" and "XMP" give "EXIF,
// XMP". No items give "", which textLine tests for.
std::string joined(const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
    return list;
}

std::string_view modeName(Mode mode) {
    switch (mode) {
        case Mode::InPlace: return "inplace";
        case Mode::OutDir: return "outdir";
        case Mode::Check: return "check";
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
    // when a new mode is not handled above.
    return "";
}

}  // namespace

std::string_view outcomeName(Outcome outcome) noexcept {
    switch (outcome) {
        case Outcome::Cleaned: return "cleaned";
        case Outcome::Clean: return "clean";
        case Outcome::Found: return "found";
        case Outcome::Skipped: return "skipped";
        case Outcome::Failed: return "failed";
    }
    return "";
}

// Raises exactly one counter per call for a listed outcome, so files() equals the number of
// outcomes added.
void Tally::add(const FileOutcome& file) noexcept {
    switch (file.outcome) {
        case Outcome::Cleaned: ++cleaned; break;
        case Outcome::Clean: ++clean; break;
        case Outcome::Found: ++found; break;
        case Outcome::Skipped: ++skipped; break;
        case Outcome::Failed: ++failed; break;
    }
    // A file without a report adds no bytes. With 1000 bytes in and 900 out, the sum grows by 100.
    if ((file.outcome == Outcome::Cleaned || file.outcome == Outcome::Found) && file.report)
        bytesRemoved += file.report->InputBytes - file.report->OutputBytes;
}

// The order here is the order the reader sees in the text line, whatever order the metadata had in
// the file.
std::vector<std::string> removedItems(const quorlix::Report& report) {
    const quorlix::Removed& r = report.Removed;
    std::vector<std::string> list;
    appendKind(list, r.EXIF, "EXIF");
    appendKind(list, r.XMP, "XMP");
    appendKind(list, r.IPTC, "IPTC");
    appendKind(list, r.Comments, "comments");
    appendKind(list, r.C2PA, "C2PA");
    appendKind(list, r.ICCP, "ICC profile");
    appendCount(list, r.PNGMetadataChunks, "PNG metadata chunks");
    appendCount(list, r.WebPMetadataChunks, "WebP metadata chunks");
    appendCount(list, r.MetadataItems, "metadata items");
    appendCount(list, r.GIFExtensions, "GIF extensions");
    appendKind(list, r.JPEGReconstruction, "JPEG reconstruction data");
    appendCount(list, r.JPEGPreviewSegments, "JPEG preview segments blanked");
    // Kept may be absent. Its AlsoRemoved entries are finished names, so they go in as they stand,
    // after the fixed kinds.
    if (report.Kept)
        for (const std::string& also : report.Kept->AlsoRemoved) appendKind(list, true, also);
    return list;
}

std::string removedList(const quorlix::Report& report) { return joined(removedItems(report)); }

// Builds the line from left to right: path and outcome, what the outcome calls for, what stays,
// the output file, then the findings. Names go through displayText here because the line may land
// on a terminal.
std::string textLine(const FileOutcome& file) {
    std::string line = displayText(file.path) + ": " + std::string(outcomeName(file.outcome));
    switch (file.outcome) {
        case Outcome::Cleaned:
        case Outcome::Found: {
            // Without a report the list is empty and the line stops after the outcome word, with
            // no byte count either.
            std::string list = file.report ? removedList(*file.report) : std::string();
            if (!list.empty()) line += ": " + list;
            // A file found only for what stays has nothing to count.
            const bool onlyLeft = list.empty() && file.report && !file.report->NotRemoved.empty() &&
                                  file.report->InputBytes == file.report->OutputBytes;
            // With 1000 bytes in and 900 out this adds " (100 bytes removable)" for Found and "
            // (100 bytes removed)" for Cleaned.
            if (file.report && !onlyLeft) {
                line += " (" + std::to_string(file.report->InputBytes - file.report->OutputBytes) + " bytes";
                line += file.outcome == Outcome::Found ? " removable)" : " removed)";
            }
            break;
        }
        case Outcome::Clean:
            if (file.thoroughRemoves) line += "; kept; -thorough removes: " + joined(*file.thoroughRemoves);
            break;
        case Outcome::Skipped:
        // The message goes in without displayText because names inside it are already quoted;
        // quoting it again would alter the text.
        case Outcome::Failed: line += ": " + file.message; break;
    }
    // Clean files get this too: a file with nothing to remove may still hold something the
    // cleaning cannot take out.
    if (file.report && file.outcome != Outcome::Failed && file.outcome != Outcome::Skipped)
        for (const std::string& what : file.report->NotRemoved) line += "; not removed: " + displayText(what);
    // A failed file shows no arrow even when an output name was set, so the line does not suggest
    // a finished output.
    if (!file.output.empty() && file.outcome != Outcome::Failed) line += " -> " + displayText(file.output);
    // An absent list means findings were not asked for and prints nothing; a list that is present
    // but empty prints "gives away: nothing".
    if (file.findings) {
        line += "; gives away: ";
        if (file.findings->empty()) line += "nothing";
        for (std::size_t i = 0; i < file.findings->size(); ++i) line += (i == 0 ? "" : ", ") + (*file.findings)[i];
    }
    return line;
}

// The exact bytes of a name that is not UTF-8, which its JSON string can
// only show with U+FFFD in place of the bad bytes: two such names could
// read the same. "" for a UTF-8 name.
std::string exactName(std::string_view key, const std::string& name) {
    // Steps through the name one code point at a time and stops at the first bad sequence. An
    // empty name never enters the loop and counts as UTF-8.
    for (std::size_t pos = 0; pos < name.size();) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + pos),
                                                    static_cast<utf8proc_ssize_t>(name.size() - pos), &cp);
        // utf8proc_iterate returns the number of bytes read, or a negative error. Treating 0 as
        // bad too keeps the loop from standing still.
        if (n <= 0) {
            // The whole name is encoded, not just the bad bytes, so decoding gives back the full
            // name. The leading comma lets the result follow directly after another member.
            ByteView bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
            return ",\"" + std::string(key) + "\":\"" + base64(bytes) + "\"";
        }
        pos += static_cast<std::size_t>(n);
    }
    return {};
}

// The object is put together by hand. "path" is always there and comes first, so each later member
// can start with its own comma.
std::string jsonLine(const FileOutcome& file) {
    std::string line = R"({"path":)" + jsonQuote(file.path) + exactName("path_base64", file.path) +
                       R"(,"outcome":)" + jsonQuote(outcomeName(file.outcome));
    if (file.report) {
        line += R"(,"format":)" + jsonQuote(file.report->Format);
        // The report goes in unquoted, as a nested JSON value.
        line += R"(,"report":)" + toJSON(*file.report);
    }
    // JSON escapes the names itself: they go in as given.
    const std::string& message = file.plainMessage.empty() ? file.message : file.plainMessage;
    if (file.outcome == Outcome::Failed) line += R"(,"error":)" + jsonQuote(message);
    if (file.outcome == Outcome::Skipped) line += R"(,"reason":)" + jsonQuote(message);
    if (!file.output.empty()) line += R"(,"output":)" + jsonQuote(file.output) + exactName("output_base64", file.output);
    if (!file.warning.empty()) line += R"(,"warning":)" + jsonQuote(file.warning);
    // A list that is present but empty is written as [], which differs from leaving the member
    // out.
    if (file.thoroughRemoves) {
        line += R"(,"thorough_removes":[)";
        for (std::size_t i = 0; i < file.thoroughRemoves->size(); ++i)
            line += (i == 0 ? "" : ",") + jsonQuote((*file.thoroughRemoves)[i]);
        line += ']';
    }
    if (file.findings) {
        line += R"(,"findings":[)";
        for (std::size_t i = 0; i < file.findings->size(); ++i) line += (i == 0 ? "" : ",") + jsonQuote((*file.findings)[i]);
        line += ']';
    }
    line += '}';
    return line;
}

// The clock for the summary starts here, so time spent between construction and the first file
// counts as well.
Reporter::Reporter(std::ostream& out, std::ostream& err, ReportStyle style)
    : out_(out), err_(err), style_(style), start_(Clock::now()) {}

// One lock covers the tally, both streams and the progress state, so lines from different workers
// cannot mix.
void Reporter::add(const FileOutcome& file) {
    std::lock_guard lock(mutex_);
    // Counted before the style is looked at, so files that quiet hides still appear in the
    // summary.
    tally_.add(file);
    const bool show = !style_.quiet || file.outcome == Outcome::Failed || file.outcome == Outcome::Found;
    // JSON ignores quiet and writes every file. The warning is already a member of the object, so
    // nothing goes to the error stream.
    if (style_.json) {
        out_ << jsonLine(file) << '\n' << std::flush;
        return;
    }
    // The progress line has no line break, so it must be erased first or the next text would be
    // joined to its end.
    if (show || !file.warning.empty()) clearProgress();
    if (show) out_ << textLine(file) << '\n' << std::flush;
    if (!file.warning.empty()) err_ << "warning: " << displayText(file.path) << ": " << file.warning << '\n';
    // Within the interval this draws nothing, so after a clear the progress line may stay away
    // until a later call.
    drawProgress(false);
}

// Takes the lock itself, and the mutex is not recursive, so it must not be called while the lock
// is held. It writes in JSON and quiet mode too and leaves the tally alone.
void Reporter::warn(const std::string& path, const std::string& warning) {
    std::lock_guard lock(mutex_);
    clearProgress();
    err_ << "warning: " << displayText(path) << ": " << warning << '\n';
    drawProgress(false);
}

// Call it after the last add, since later outcomes would be missing from the counts. Progress is
// cleared and not redrawn, so the summary stands alone.
void Reporter::finish(bool interrupted) {
    std::lock_guard lock(mutex_);
    clearProgress();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    const Tally& t = tally_;
    if (style_.json) {
        // The outer "summary" key lets a reader tell this object from the per-file ones, which
        // begin with "path".
        JSONWriter w;
        w.beginObject();
        w.key("summary");
        w.beginObject();
        w.key("mode");
        w.string(modeName(style_.mode));
        w.key("files");
        w.integer(t.files());
        w.key("cleaned");
        w.integer(t.cleaned);
        w.key("clean");
        w.integer(t.clean);
        w.key("found");
        w.integer(t.found);
        w.key("skipped");
        w.integer(t.skipped);
        w.key("failed");
        w.integer(t.failed);
        // The same counter under two names: a check changes no file, so its bytes are only
        // removable.
        w.key(style_.mode == Mode::Check ? "bytes_removable" : "bytes_removed");
        w.integer(t.bytesRemoved);
        w.key("milliseconds");
        w.integer(elapsed.count());
        w.key("interrupted");
        w.boolean(interrupted);
        w.endObject();
        w.endObject();
        out_ << w.text() << '\n' << std::flush;
        return;
    }
    // 1234 milliseconds become "1.23 s". Formatting into a buffer leaves the stream's own number
    // settings untouched.
    std::array<char, 32> seconds{};
    std::snprintf(seconds.data(), seconds.size(), "%.2f s", static_cast<double>(elapsed.count()) / 1000.0);
    out_ << (interrupted ? "interrupted: " : "") << t.files() << (t.files() == 1 ? " file: " : " files: ");
    if (style_.mode == Mode::Check)
        out_ << t.found << " found, ";
    else
        out_ << t.cleaned << " cleaned, ";
    // Cleaning leaves a file as it is and names what stays in it.
    if (style_.mode != Mode::Check && t.found != 0) out_ << t.found << " found, ";
    out_ << t.clean << " clean, " << t.skipped << " skipped, " << t.failed << " failed; " << t.bytesRemoved
         << (style_.mode == Mode::Check ? " bytes removable; " : " bytes removed; ") << seconds.data() << '\n'
         << std::flush;
}

// Returns a copy made under the lock, so the counts belong together even while workers are still
// adding.
Tally Reporter::tally() const {
    std::lock_guard lock(mutex_);
    return tally_;
}

// The caller must hold the mutex. The sequence returns to the line's start and erases to its end;
// when no progress was drawn, no control codes are written.
void Reporter::clearProgress() {
    if (!progressShown_) return;
    err_ << "\r\033[K" << std::flush;
    progressShown_ = false;
}

// The caller must hold the mutex. `force` skips only the time limit, not the style checks.
void Reporter::drawProgress(bool force) {
    if (!style_.progress || style_.json || style_.quiet) return;
    const auto now = Clock::now();
    if (!force && now - lastDrawn_ < progressInterval) return;
    lastDrawn_ = now;
    const Tally& t = tally_;
    err_ << "\r\033[K" << t.files() << " files: "
         << (style_.mode == Mode::Check ? t.found : t.cleaned) << (style_.mode == Mode::Check ? " found, " : " cleaned, ")
         << t.clean << " clean, " << t.skipped << " skipped, " << t.failed << " failed" << std::flush;
    progressShown_ = true;
}

}  // namespace quorlix::cli::batch
