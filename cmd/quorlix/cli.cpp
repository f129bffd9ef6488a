// The console program: option handling, mode choice, the clean report and the
// inspection reports in text or JSON, error output and exit codes.
#include "cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "batch/batch.hpp"
#include "flags.hpp"
#include "engine/front.hpp"
#include "engine/internal.hpp"
#include "io/system_calls.hpp"
#include "report/json.hpp"
#include "metadata/metadata.hpp"
#include "quorlix/findings.hpp"
#include "report/quote.hpp"

#ifndef QUORLIX_VERSION
#error "QUORLIX_VERSION must be defined by the build"
#endif

namespace quorlix::cli {

namespace {

constexpr std::string_view programName = "quorlix";
constexpr std::string_view versionText = QUORLIX_VERSION;
constexpr std::string_view yearText = "2026";
constexpr std::string_view authorText = "The quorlix developers";
constexpr std::string_view urlText = "https://quorlix.invalid";

// The XMP packet is cut after this many bytes in the text report.
constexpr std::size_t xmpTextLimit = 2000;
// Written straight after a cut packet by printXMPSection, so it adds to the limit instead of
// counting against it.
constexpr std::string_view truncationMarker = "... (truncated)";

// The switches of one run. run() binds the plain fields to flags, so parsing fills them in place;
// the rest of the program only reads them.
struct Options {
    bool json = false;
    bool version = false;
    bool info = false;
    bool verbose = false;
    bool findings = false;
    std::string keep;  // -keep's comma-separated list
    bool thorough = false;
    bool preserveTimes = false;
    // Not bound to a flag: run() fills it from `keep` and `thorough` after parsing. Code that
    // reads it earlier would see the defaults.
    CleanOptions clean;
};

// Reads the -keep list into `options`; false with a message for a value it
// does not know.
bool parseKeep(std::string_view list, CleanOptions& options, std::string& message) {
    // The test is <= so that an empty item at the end is still looked at. "icc," has size 4: after
    // "icc" `from` becomes 4, one more round runs, and the empty item is refused. For
    // "orientation,icc" (size 15) the items start at 0 and 12, then `from` becomes 16 and the loop
    // ends. An empty list likewise runs once and is refused. Naming a value twice just sets the
    // same switch again.
    for (std::size_t from = 0; from <= list.size();) {
        std::size_t comma = list.find(',', from);
        // The end of the list acts as a last comma, so the final item needs no code of its own.
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(from, comma - from);
        if (item == "orientation") {
            options.KeepOrientation = true;
        } else if (item == "icc") {
            options.KeepICC = true;
        } else {
            // Items before the bad one have already been stored in `options`; the caller has to
            // give up on false and not use them.
            message = "unknown -keep value " + quoteText(item) + " (expected orientation, icc or both, comma-separated)";
            return false;
        }
        from = comma + 1;
    }
    return true;
}

// The options of the first form of the program: after the file names they
// are taken as operands and ignored, as they always were.
bool isOperandOption(std::string_view name) {
    // Names come without their dash, and each short form has to be listed beside its long one.
    // Adding a name here means run() drops that option silently when it follows the file names, so
    // only options that change neither the cleaning nor the files written belong here. An empty
    // name matches nothing and gives false.
    for (std::string_view first : {"json", "version", "info", "i", "verbose", "v"})
        if (name == first) return true;
    return false;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// The formats whose reports count removed items, boxes or entries.
bool countsItems(const Format& format) {
    // Decides only whether printReport shows the item count; for other formats the line is left
    // out, even if the count were not zero.
    return format == "heif" || format == "avif" || format == "jxl" || format == "tiff" || format == "dng" ||
           isMovieFormat(format) || isAudioFormat(format) || isDocumentFormat(format);
}

// One JSON value and its line break.
void writeJSON(std::ostream& out, const std::string& value) { out << value << '\n'; }

// With -json the error goes to `out`, where the report would have gone, so whoever parses that
// stream gets one JSON value on success and on failure. Without it the text goes to `err`. Usage
// errors in run() do not pass through here: they are plain text even with -json.
void writeError(std::ostream& out, std::ostream& err, const Options& options, const Error& error) {
    if (options.json)
        writeJSON(out, errorJSON(error));
    else
        err << "error: " << error.message() << '\n';
}

// The lines down to the WebP count appear for every format; those after it depend on the format or
// on something having happened. The part about kept data needs report.Kept to be set.
void printReport(std::ostream& out, const Report& report) {
    out << "format: " << report.Format << '\n';
    out << "input bytes: " << report.InputBytes << '\n';
    out << "output bytes: " << report.OutputBytes << '\n';
    out << "removed EXIF: " << boolText(report.Removed.EXIF) << '\n';
    out << "removed XMP: " << boolText(report.Removed.XMP) << '\n';
    out << "removed IPTC: " << boolText(report.Removed.IPTC) << '\n';
    out << "removed comments: " << boolText(report.Removed.Comments) << '\n';
    out << "removed C2PA: " << boolText(report.Removed.C2PA) << '\n';
    out << "removed ICCP: " << boolText(report.Removed.ICCP) << '\n';
    out << "removed PNG metadata chunks: " << report.Removed.PNGMetadataChunks << '\n';
    out << "removed WebP metadata chunks: " << report.Removed.WebPMetadataChunks << '\n';
    if (countsItems(report.Format)) out << "removed metadata items: " << report.Removed.MetadataItems << '\n';
    if (report.Format == "gif") out << "removed GIF extensions: " << report.Removed.GIFExtensions << '\n';
    for (const std::string& what : report.NotRemoved) out << "not removed: " << what << '\n';
    if (report.Removed.JPEGReconstruction) out << "JPEG reconstruction data removed\n";
    if (report.Removed.JPEGPreviewSegments > 0)
        out << "blanked JPEG preview segments: " << report.Removed.JPEGPreviewSegments << '\n';
    if (!report.Kept) return;
    const OptionReport& kept = *report.Kept;
    out << "kept orientation: ";
    // EXIF orientations run from 1 to 8, so 0 is free to mean that none was kept.
    if (kept.Orientation != 0)
        out << kept.Orientation << '\n';
    else
        out << "none\n";
    out << "kept ICC: " << boolText(kept.ICCKept) << '\n';
    if (kept.Options.Thorough) {
        out << "also removed:";
        if (kept.AlsoRemoved.empty()) out << " nothing";
        // The first entry gets a space after the colon and later ones a comma, which gives "also
        // removed: a, b" with nothing trailing.
        for (std::size_t i = 0; i < kept.AlsoRemoved.size(); ++i) out << (i == 0 ? " " : ", ") << kept.AlsoRemoved[i];
        out << '\n';
    }
}

// "Tag 0x010F" style name for a number the table does not know.
std::string fallbackName(std::string_view prefix, std::uint16_t tag) {
    // Eight bytes are enough: a 16-bit tag has at most four hex digits, so "0x010F" takes six
    // characters and the terminator a seventh. The cast gives %X the unsigned int it expects,
    // since a uint16_t would be promoted to int.
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), "0x%04X", static_cast<unsigned>(tag));
    std::string name{prefix};
    name += hex.data();
    return name;
}

// A tag that is listed with an empty name is treated like one that is not listed. The prefix has
// to bring its own trailing space: "GPS Tag " and 0x00FF give "GPS Tag 0x00FF".
std::string tagName(const TagNameTable& table, std::string_view fallbackPrefix, std::uint16_t tag) {
    auto it = table.find(tag);
    if (it != table.end() && !it->second.empty()) return std::string(it->second);
    return fallbackName(fallbackPrefix, tag);
}

void printEntries(std::ostream& out, const IFD& ifd, const TagNameTable& table, std::string_view fallbackPrefix) {
    for (const IFDEntry& entry : ifd.Entries)
        out << "  " << tagName(table, fallbackPrefix, entry.TagID) << ": " << entry.Value << '\n';
}

// A directory that is absent prints nothing, not even its heading; one that is present but has no
// entries still prints the heading.
void printSubIFD(std::ostream& out, const std::optional<IFD>& ifd, std::string_view heading, const TagNameTable& table,
                 std::string_view fallbackPrefix) {
    if (!ifd) return;
    out << "  --- " << heading << " ---\n";
    printEntries(out, *ifd, table, fallbackPrefix);
}

// GPS tags have a table and prefix of their own because their numbering starts again at 0 and
// overlaps other directories, so a lookup in the wrong table could give a wrong name. The main
// directories come first, without a heading between them, then the sub-directories that exist.
void printEXIFSection(std::ostream& out, const EXIFData& exif, const TagNames& names) {
    out << "\n=== EXIF Data ===\n";
    for (const IFD& ifd : exif.IFDs) printEntries(out, ifd, names.exif, "Tag ");
    printSubIFD(out, exif.ExifIFD, "Exif IFD", names.exif, "Tag ");
    printSubIFD(out, exif.GPSInfo, "GPS Info", names.gps, "GPS Tag ");
    printSubIFD(out, exif.InteropIFD, "Interoperability IFD", names.exif, "Tag ");
}

// An empty packet leaves the whole section out. A packet of exactly 2000 bytes is shown in full;
// from 2001 on it is cut and the marker follows.
void printXMPSection(std::ostream& out, const XMPData& xmp) {
    if (xmp.RawXML.empty()) return;
    out << "\n=== XMP Data ===\n";
    // The cut counts bytes and may split a multi-byte character. A line that
    // holds a control character (an escape sequence) is shown quoted.
    if (xmp.RawXML.size() > xmpTextLimit)
        out << displayLines(xmp.RawXML, xmpTextLimit) << truncationMarker << '\n';
    else
        out << displayLines(xmp.RawXML, xmp.RawXML.size()) << '\n';
}

// Records are grouped under their key, and a key can hold several values, each written as an entry
// of its own below the same heading. Passing the full size as the limit means nothing is cut here,
// unlike in the XMP section.
void printIPTCSection(std::ostream& out, const IPTCData& iptc) {
    if (iptc.Records.empty()) return;
    out << "\n=== IPTC Data ===\n";
    for (const auto& [key, records] : iptc.Records) {
        out << "  Record " << key << ":\n";
        for (const IPTCRecord& record : records) out << "  " << displayLines(record.Value, record.Value.size()) << '\n';
    }
}

// The name that stands for standard input, or output, in place of a file.
constexpr std::string_view StandardStream = "-";

// Standard input read whole, within the size limit.
Error readStandardInput(Bytes& bytes, struct stat& st) {
    // `st` is also a result for the caller: cleanStream takes the permissions and times from it
    // later, so it has to be filled before the input is read.
    if (::fstat(STDIN_FILENO, &st) != 0) return io::systemError("stat", "standard input", errno);
    // Only a regular file has a size that can be judged ahead, so an oversized one is refused here
    // without reading it. For a pipe st_size says nothing about the length, hence the hint of 0
    // below.
    if (S_ISREG(st.st_mode) && st.st_size > MaxInputBytes) return io::inputTooLarge();
    const std::uint64_t hint = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return io::readOpen(STDIN_FILENO, "standard input", bytes, hint);
}

// One inspection's result as text or JSON, or its error.
template <class Value, class Print>
int printInspection(std::ostream& out, std::ostream& err, const Options& options, const Error& error,
                    const Value& value, Print print) {
    // The error is looked at first because a failed call's value is not a result to print. toJSON
    // is picked by the type of `value`, so every result type passed in needs an overload of it.
    if (error) {
        writeError(out, err, options, error);
        return ExitFailed;
    }
    if (options.json)
        writeJSON(out, toJSON(value));
    else
        print(out, value);
    return ExitOK;
}

// Findings are tested before the detailed view, so with both set -v would have no effect; run()
// refuses that pair before it gets here. Each branch picks the bytes or the file form of the same
// library call and leaves output and exit code to printInspection.
int inspect(std::ostream& out, std::ostream& err, const Options& options, const std::string& input) {
    // Standard input is read whole first; a file is loaded by the library.
    const bool standardInput = input == StandardStream;
    // Stays empty when the input is a named file; the library then opens the path itself.
    Bytes bytes;
    if (standardInput) {
        struct stat st {};
        if (Error readError = readStandardInput(bytes, st)) {
            writeError(out, err, options, readError);
            return ExitFailed;
        }
    }
    const Context ctx = Context::Background();
    if (options.findings) {
        FindingsResult r = standardInput ? FindingsBytes(ctx, bytes) : FindingsFile(ctx, input);
        return printInspection(out, err, options, r.error, r.findings,
                               [](std::ostream& o, const Findings& f) { printFindings(o, f); });
    }
    if (options.verbose) {
        DetailedInfoResult r = standardInput ? InfoBytesDetailed(ctx, bytes) : InfoFileDetailed(ctx, input);
        // The lambda is needed because printDetailedInfo is overloaded: its bare name could not be
        // deduced as the template argument. This one picks the form with the built-in tag names.
        return printInspection(out, err, options, r.error, r.info,
                               [](std::ostream& o, const DetailedInfo& i) { printDetailedInfo(o, i); });
    }
    InfoResult r = standardInput ? InfoBytes(ctx, bytes) : InfoFile(ctx, input);
    return printInspection(out, err, options, r.error, r.info,
                           [](std::ostream& o, const Info& i) { printInfo(o, i); });
}

// Cleaning with standard input or output in place of a file. The cleaned
// bytes are checked before anything is written; written to standard output
// they leave the report to standard error. A file named as the output is
// replaced as always; standard output is written as it is (no rename).
int cleanStream(std::ostream& out, std::ostream& err, const Options& options, const std::string& input,
                const std::string& output) {
    const bool toStandardOutput = output == StandardStream;
    // When the image takes standard output, report and errors both move to `err`, so the bytes a
    // reader receives are the image alone. The choice is made once here, and `fail` and the final
    // report both use it.
    std::ostream& report = toStandardOutput ? err : out;
    auto fail = [&](const Error& error) {
        writeError(report, err, options, error);
        return ExitFailed;
    };
    // This comes before any input is read, so a refused run consumes nothing. `out` is compared
    // with std::cout because a caller of run() may pass another stream, for which the state of the
    // process's descriptor does not matter.
    if (toStandardOutput && &out == &std::cout && ::isatty(STDOUT_FILENO) == 1)
        return fail(Error::New("not writing image bytes to a terminal: redirect standard output or name an output file"));

    Bytes bytes;
    struct stat st {};
    // The starting value for input without permissions of its own, such as a pipe. A regular file
    // replaces it below.
    unsigned inputMode = io::OutputModeMax;
    if (input == StandardStream) {
        if (Error readError = readStandardInput(bytes, st)) return fail(readError);
        // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
        if (S_ISREG(st.st_mode)) inputMode = static_cast<unsigned>(st.st_mode & 07777);
    } else {
        // stat follows links, so a link to a regular file is accepted, while a directory, a device
        // or a named pipe is refused by the next line. The same `st` supplies the times further
        // down.
        if (::stat(input.c_str(), &st) != 0) return fail(io::systemError("stat", input, errno));
        if (!S_ISREG(st.st_mode)) return fail(namedError("input ", input, " is not a regular file"));
        if (Error readError = io::readLimited(input, bytes, &inputMode)) return fail(readError);
    }
    const Context ctx = Context::Background();
    CleanResult cleaned = Clean(ctx, bytes, options.clean);
    if (cleaned.error) return fail(cleaned.error);
    if (Error checkError = verifyCleaned(ctx, cleaned.output, options.clean)) return fail(checkError);

    if (toStandardOutput) {
        // A reader that went away is an error of this run, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        // A stale errno from an earlier call must not be reported as the cause of a failed write.
        // If the stream fails without setting errno, EPIPE is used in its place.
        errno = 0;
        out.write(reinterpret_cast<const char*>(cleaned.output.data()),
                  static_cast<std::streamsize>(cleaned.output.size()));
        // Without the flush, bytes could still sit in the stream's buffer when the state is
        // tested, and the run would report success for data that never left.
        out.flush();
        if (!out) return fail(io::systemError("write", "standard output", errno != 0 ? errno : EPIPE));
    } else {
        // The permissions follow the input's mode and the process umask, as the output is a new
        // file that would otherwise not take over the input's.
        const unsigned mode = io::outputMode(inputMode, io::processUmask());
        // Times are kept when standard input is a file that has them.
        const io::FileTimes times{st.st_atim, st.st_mtim};
        // A pipe has no file times worth copying, so -preserve-times then has no effect and raises
        // no error. For files `st` was filled before the contents were read, so the access time is
        // the one from before this read.
        const bool keepTimes = options.preserveTimes && S_ISREG(st.st_mode);
        Error written = keepTimes ? io::writeAtomicWith(
                                           output, mode,
                                           [&](int fd, const std::filesystem::path& shown) {
                                               return io::writeAll(fd, shown, cleaned.output);
                                           },
                                           io::CheckFunction(), &times)
                                     : io::writeAtomic(output, cleaned.output, mode);
        // The report is printed only after the write succeeded, so a report on the stream means
        // the output is in place.
        if (written) return fail(written);
    }
    if (options.json)
        writeJSON(report, toJSON(cleaned.report));
    else
        printReport(report, cleaned.report);
    return ExitOK;
}

// Paths on both sides go to the library's file cleaning; a "-" on either side goes to cleanStream,
// which handles both streams. Either way the result is one report or one error, and the exit code
// matches it.
int clean(std::ostream& out, std::ostream& err, const Options& options, const std::string& input,
          const std::string& output) {
    if (input == StandardStream || output == StandardStream) return cleanStream(out, err, options, input, output);
    CleanFileResult result;
    if (options.preserveTimes) {
        io::FileTimes times;
        // The times are taken before cleaning, because reading the input can move its access time.
        Error timesError = io::fileTimes(input, times);
        // A failure to read the times is wrapped as a cleaning result with an empty report, so the
        // single error path below handles it and nothing is cleaned.
        result = timesError ? CleanFileResult{{}, timesError}
                            : cleanFileWith(Context::Background(), input, output, options.clean, &times);
    } else {
        result = CleanFile(Context::Background(), input, output, options.clean);
    }
    if (result.error) {
        writeError(out, err, options, result.error);
        return ExitFailed;
    }
    if (options.json)
        writeJSON(out, toJSON(result.report));
    else
        printReport(out, result.report);
    return ExitOK;
}

}  // namespace

// Returns the exit code. The order of the steps matters: parse, -version, misplaced options,
// -keep, batch mode, then help for no operands, inspection or a single clean. Each step relies on
// the earlier ones having returned for their cases. args[0] is the program name.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    Options options;
    FlagSet flags(args.empty() ? std::string(programName) : args[0]);
    flags.boolVar(options.json, "json", "output report in JSON format");
    flags.boolVar(options.version, "version", "print version information");
    flags.boolVar(options.info, "info", "print metadata info from image (no cleaning)");
    // Long and short names are bound to the same variable, so either spelling sets it and nothing
    // later needs to know which was used.
    flags.boolVar(options.info, "i", "print metadata info from image (no cleaning) (shorthand)");
    flags.boolVar(options.verbose, "verbose", "show detailed metadata content");
    flags.boolVar(options.verbose, "v", "show detailed metadata content (shorthand)");
    flags.boolVar(options.findings, "findings",
                  "with -info, say what the file gives away in plain words; with -check, list it per file");
    // Only the text is stored during parsing; parseKeep checks it afterwards, when its message can
    // be printed together with the help.
    flags.stringVar(options.keep, "keep", "LIST",
                    "keep what cleaning would remove: orientation (the EXIF orientation alone), icc (colour "
                    "profiles), or both as orientation,icc");
    flags.boolVar(options.thorough, "thorough",
                  "keep only what draws the picture (thumbnails, vendor and unknown data go too)");
    flags.boolVar(options.preserveTimes, "preserve-times",
                  "give each output its input's access and modification times");
    batch::Settings batchSettings;
    // Batch mode adds its flags to the same set, so they are parsed together with these and can
    // stand in any order before the file names.
    batch::registerFlags(flags, batchSettings);

    // subspan(1) on an empty span is undefined, so an empty argument list is passed on as it is.
    switch (flags.parse(args.empty() ? args : args.subspan(1), err)) {
        case ParseOutcome::Parsed: break;
        case ParseOutcome::Help: return ExitOK;
        case ParseOutcome::Failed: return ExitUsage;
    }

    // Tested before the checks below, so -version works even beside an option or operand that
    // would be refused. The text goes to `err`, as the help does.
    if (options.version) {
        printVersion(err);
        return ExitOK;
    }

    // Options after the file names are operands, and ignored ones at that.
    // For the first options (-json, -info, -v, -version) that stays; an
    // option that changes what is removed or which files are written is
    // refused there instead of being dropped without a word.
    if (!flags.terminated()) {
        for (const std::string& arg : flags.args()) {
            std::string_view name = flags.optionNamed(arg);
            // An empty name means the argument is not an option, so it is a file name. With
            // "in.jpg out.jpg -json" the last operand is skipped here and again at the end, and
            // the report stays text; with "in.jpg out.jpg -thorough" the run is refused.
            if (name.empty() || isOperandOption(name)) continue;
            err << "error: " << displayText(arg) << " after the file names would be ignored: put -" << name
                << " before them\n";
            printHelp(err);
            return ExitUsage;
        }
    }

    std::string keepError;
    // wasSet tells a missing -keep from one given an empty list: the first is fine, the second
    // reaches parseKeep and is refused as an unknown value.
    if (flags.wasSet("keep") && !parseKeep(options.keep, options.clean, keepError)) {
        err << "error: " << keepError << '\n';
        printHelp(err);
        return ExitUsage;
    }
    // Has to happen before batch mode and the -info check, which both read options.clean.
    options.clean.Thorough = options.thorough;

    const std::vector<std::string>& positional = flags.args();
    // Comes before the operand checks because batch mode gets the whole list and judges it itself.
    // It also has to come before the -findings check, since that option is valid there without
    // -info.
    if (batch::requested(flags, batchSettings))
        return batch::run(batchSettings,
                          {options.json, options.info, options.verbose, options.preserveTimes, options.clean,
                           options.findings},
                          positional, out, err);
    // Having nothing to do counts as asking for help and ends with success, even when options such
    // as -json were given.
    if (positional.empty()) {
        printHelp(err);
        return ExitOK;
    }

    // Batch runs have already returned, so only a single clean is left here, and that has no use
    // for findings.
    if (options.findings && !options.info) {
        err << "error: -findings works with -info or -check\n";
        printHelp(err);
        return ExitUsage;
    }
    if (options.info) {
        // inspect would show the findings and drop -v, so the pair is refused instead.
        if (options.findings && options.verbose) {
            err << "error: -findings and -v exclude each other\n";
            printHelp(err);
            return ExitUsage;
        }
        // Covers what -keep and -thorough stored above. An inspection removes nothing, so they
        // could have no effect.
        if (options.clean.any()) {
            err << "error: -keep and -thorough apply to cleaning, not to -info\n";
            printHelp(err);
            return ExitUsage;
        }
        if (options.preserveTimes) {
            err << "error: -preserve-times applies to cleaning, not to -info\n";
            printHelp(err);
            return ExitUsage;
        }
        // Options after the file name passed the earlier check but still count as operands: "-info
        // a.jpg -json" has two and is refused.
        if (positional.size() != 1) {
            err << "error: -info requires exactly one input file\n";
            printHelp(err);
            return ExitUsage;
        }
        return inspect(out, err, options, positional[0]);
    }

    if (positional.size() < 2) {
        err << "error: input and output files are required\n";
        printHelp(err);
        return ExitUsage;
    }
    // One input is cleaned into one output: a further file name would be
    // left untouched without a word. The first options keep being ignored
    // there, as they always were (but not after "--", where they are names).
    for (std::size_t i = 2; i < positional.size(); ++i) {
        const std::string& arg = positional[i];
        // optionNamed gives an empty name for an ordinary file name, which isOperandOption answers
        // with false, so a third file is refused. After "--" even "-json" is a file name and is
        // refused too.
        if (!flags.terminated() && isOperandOption(flags.optionNamed(arg))) continue;
        err << "error: " << displayText(arg)
            << " after the input and output would be ignored: clean several files with -inplace or -outdir DIR\n";
        printHelp(err);
        return ExitUsage;
    }
    return clean(out, err, options, positional[0], positional[1]);
}

// The flag list is written out by hand and does not come from the descriptions registered in
// run(), so a new flag has to be added in both places. The batch flags come from batch::printHelp
// and the formats from formatFamilies(), which keeps those parts in step with their sources.
void printHelp(std::ostream& err) {
    err << programName << ", v" << versionText << ", " << yearText << '\n'
        << "Author: " << authorText << '\n'
        << "URL: " << urlText << "\n\n"
        << "Flags:\n"
        << "  -i, -info\n"
        << "     \tprint metadata info from image (no cleaning)\n"
        << "  -v, -verbose\n"
        << "     \twith -info: also show the EXIF, XMP and IPTC contents\n"
        << "  -findings\n"
        << "     \twith -info: what the file gives away (location, device, people...) in plain words;\n"
        << "     \twith -check: those categories on each file's line\n"
        << "  -json\n"
        << "     \toutput report in JSON format\n"
        << "  -keep orientation,icc\n"
        << "     \tkeep the EXIF orientation (alone) and/or ICC colour profiles\n"
        << "  -thorough\n"
        << "     \tkeep only what draws the picture: thumbnails, vendor and unknown data go too\n"
        << "  -preserve-times\n"
        << "     \tgive each output its input's access and modification times\n"
        << "  -version\n"
        << "     \tprint version information\n"
        << "\nUsage: " << programName << " [-json] input output\n"
        << "       " << programName << " [-json] [-keep LIST] [-thorough] [-preserve-times] input output\n"
        << "       " << programName << " [options] - -\n"
        << "       " << programName << " -info [-v] [-json] input\n"
        << "       " << programName << " -info -findings [-json] input\n";
    batch::printHelp(err, programName);
    err << "\nAn input of - is standard input; an output of - is standard output, and the report then goes\n"
        << "to standard error.\n"
        << "\nDescription:\n"
        << "  Privacy-focused image and movie metadata sanitizer.\n"
        << "  Removes EXIF, XMP, IPTC, C2PA and other metadata from images and movies.\n"
        << "\nSupported formats:\n";
    for (const FormatFamily& family : formatFamilies())
        err << "  " << family.names << " - " << family.removes << '\n';
    err << "\nImportant: this tool removes metadata from the file container.\n"
        << "A photograph can still reveal location, identity, documents, screens, license plates, reflections, or "
           "other sensitive information visually.\n";
}

void printVersion(std::ostream& err) {
    err << programName << " version v" << versionText << " (" << yearText << ")\n"
        << "Author: " << authorText << '\n'
        << "URL: " << urlText << '\n';
}

namespace {

// What a text inspection report shows for the formats beyond JPEG, PNG and
// WebP (whose reports stay as they always were): only what the format can
// carry, in plain words, and the count cleaning goes by.
enum InfoLine : unsigned {
    // One bit for each yes/no line, so a row of the table can combine them: EXIF, XMP and C2PA
    // together are 1 + 2 + 16 = 19. printPlainInfo tests the bits one by one in a fixed order,
    // whatever order a row names them in.
    LineEXIF = 1U << 0,
    LineXMP = 1U << 1,
    LineIPTC = 1U << 2,
    LineComments = 1U << 3,
    LineC2PA = 1U << 4,
    LineColourProfile = 1U << 5,
};

// One layout, shared by all the formats it names. Formats with the same lines and the same wording
// for the count belong in one row.
struct InfoLines {
    std::string_view formats;  // the format names reports give, space-separated
    // InfoLine bits; 0 leaves out all the yes/no lines, as for recordings and office documents.
    unsigned lines;
    std::string_view counted;  // what the count line counts
    bool countsExtensions;     // the count is GIFExtensions, else MetadataItems
};

constexpr InfoLines infoLines[] = {
    {"heif avif", LineEXIF | LineXMP | LineC2PA | LineColourProfile, "metadata items and boxes cleaning removes",
     false},
    {"gif", LineXMP | LineComments | LineC2PA | LineColourProfile, "extensions cleaning removes", true},
    {"jxl", LineEXIF | LineXMP | LineC2PA, "metadata boxes cleaning removes", false},
    {"tiff dng", LineEXIF | LineXMP | LineIPTC | LineComments | LineC2PA | LineColourProfile,
     "directory entries cleaning removes", false},
    {"mp4 mov 3gp 3g2 m4v", LineXMP | LineC2PA | LineColourProfile, "metadata boxes cleaning blanks", false},
    {"mp3 flac ogg opus wav aiff", 0, "tags, blocks and chunks cleaning blanks or cuts off", false},
    {"docx docm xlsx xlsm pptx pptm odt ods odp odg", 0, "properties, attributes and parts cleaning removes", false},
    {"pdf", LineXMP, "metadata items cleaning removes", false},
};

// Compares whole names, not parts of them. For "avif" in "heif avif" the first space is at 4,
// "heif" does not match, the rest becomes "avif", and with no further space the whole rest is
// compared and matches. The pointer refers to the constant table and stays valid; null means the
// format has no row.
const InfoLines* infoLinesOf(std::string_view format) {
    for (const InfoLines& row : infoLines) {
        for (std::string_view names = row.formats; !names.empty();) {
            const std::size_t space = names.find(' ');
            if (names.substr(0, space) == format) return &row;
            // After the last name the view becomes empty, which ends the inner loop and moves on
            // to the next row.
            names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
        }
    }
    return nullptr;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

void printPlainInfo(std::ostream& out, const Info& info, const InfoLines& row) {
    out << "format: " << info.Format << '\n';
    out << "input bytes: " << info.InputBytes << '\n';
    if (row.lines & LineEXIF) out << "EXIF: " << yesNo(info.HasEXIF) << '\n';
    if (row.lines & LineXMP) out << "XMP: " << yesNo(info.HasXMP) << '\n';
    if (row.lines & LineIPTC) out << "IPTC: " << yesNo(info.HasIPTC) << '\n';
    if (row.lines & LineComments) out << "comments: " << yesNo(info.HasComments) << '\n';
    if (row.lines & LineC2PA) out << "C2PA provenance: " << yesNo(info.HasC2PA) << '\n';
    if (row.lines & LineColourProfile) out << "colour profile: " << yesNo(info.HasICCP) << '\n';
    // Printed even when the count is 0.
    out << row.counted << ": " << (row.countsExtensions ? info.GIFExtensions : info.MetadataItems) << '\n';
    if (isMovieFormat(info.Format) || isAudioFormat(info.Format) || isDocumentFormat(info.Format)) {
        // The outer condition lets in only movies, recordings and documents, so the last branch
        // can be taken to mean documents. All three keep their labels in MovieMetadata despite its
        // name.
        out << (isMovieFormat(info.Format)   ? "movie metadata:"
                : isAudioFormat(info.Format) ? "audio metadata:"
                                             : "document metadata:");
        if (info.MovieMetadata.empty()) out << " none";
        for (std::size_t i = 0; i < info.MovieMetadata.size(); ++i)
            out << (i == 0 ? " " : ", ") << info.MovieMetadata[i];
        out << '\n';
    }
    if (!info.Note.empty()) out << "note: " << info.Note << '\n';
}

}  // namespace

// Formats with a row in infoLines are handed to printPlainInfo; the rest get the fixed list below,
// where every line appears whether or not the format can carry such data.
void printInfo(std::ostream& out, const Info& info) {
    if (const InfoLines* row = infoLinesOf(info.Format)) {
        printPlainInfo(out, info, *row);
        return;
    }
    out << "format: " << info.Format << '\n';
    out << "input bytes: " << info.InputBytes << '\n';
    out << "has EXIF: " << boolText(info.HasEXIF) << '\n';
    out << "has XMP: " << boolText(info.HasXMP) << '\n';
    out << "has IPTC: " << boolText(info.HasIPTC) << '\n';
    out << "has comments: " << boolText(info.HasComments) << '\n';
    out << "has C2PA: " << boolText(info.HasC2PA) << '\n';
    out << "has ICCP: " << boolText(info.HasICCP) << '\n';
    out << "PNG metadata chunks: " << info.PNGChunks << '\n';
    out << "WebP metadata chunks: " << info.WebPChunks << '\n';
    if (!info.Note.empty()) out << "note: " << info.Note << '\n';
}

namespace {

// "[EXIF, cleaning removes]": where a finding was found and what removes it.
std::string findingSource(const Finding& f) {
    std::string s = "[" + f.Container + ", ";
    // There is no default, so a compiler that warns about unhandled enumerators points here when
    // RemovedBy gains a value.
    switch (f.RemovedBy) {
        case RemovedBy::DefaultCleaning: s += "cleaning removes"; break;
        case RemovedBy::Thorough: s += "only -thorough removes"; break;
        case RemovedBy::Nothing: s += "no cleaning removes"; break;
    }
    return s + "]";
}

// Tests the characters without parsing: "-33.85" passes, while "33.85 S", "+5" and "1e3" do not.
// At most 31 characters are accepted, and an empty string is not a number.
bool isDecimal(std::string_view s) {
    return !s.empty() && s.size() < 32 && s.find_first_not_of("-.0123456789") == std::string_view::npos;
}

}  // namespace

void printFindings(std::ostream& out, const Findings& findings) {
    out << "format: " << findings.Format << '\n';
    // The notes at the end are still printed in this case.
    if (findings.Items.empty()) out << "nothing found\n";
    const FindingCategory* current = nullptr;
    for (const Finding& f : findings.Items) {
        // A heading is written when the category differs from that of the previous finding. Items
        // are taken in the order given, so a category that is not kept together gets its heading
        // again each time it returns.
        if (current == nullptr || *current != f.Category) {
            out << categoryName(f.Category) << ":\n";
            // Points into findings.Items, which stays put during the loop. This works because `f`
            // is a reference; with a copy the pointer would dangle in the next round.
            current = &f.Category;
        }
        out << "  " << f.Title << ":";
        for (std::size_t i = 0; i < f.Values.size(); ++i) out << (i == 0 ? " " : ", ") << quoteText(f.Values[i]);
        out << ' ' << findingSource(f) << '\n';
        // Coordinates once more as a plain pair, for a map search box.
        if (f.Key == "gps-position" && f.Values.size() == 2 && isDecimal(f.Values[0]) && isDecimal(f.Values[1]))
            out << "    lat, lon: " << f.Values[0] << ", " << f.Values[1] << '\n';
    }
    for (const std::string& note : findings.Notes) out << "note: " << quoteText(note) << '\n';
}

// Uses the built-in tag tables; the overload below lets a caller bring its own.
void printDetailedInfo(std::ostream& out, const DetailedInfo& info) {
    printDetailedInfo(out, info, TagNames{exifTagNames, gpsTagNames});
}

// The summary from printInfo comes first, then each section whose data is present. EXIF and XMP or
// IPTC printers are handed the contained value, so the tests here have to stay in front of them.
void printDetailedInfo(std::ostream& out, const DetailedInfo& info, const TagNames& names) {
    printInfo(out, info);
    if (info.EXIFData) printEXIFSection(out, *info.EXIFData, names);
    if (info.XMPData) printXMPSection(out, *info.XMPData);
    if (info.IPTCData) printIPTCSection(out, *info.IPTCData);
    // MovieTags serves movies, recordings and documents alike, and the format decides the heading.
    // Anything that is neither a document nor a recording comes out under the movie heading.
    if (!info.MovieTags.empty()) {
        if (isDocumentFormat(info.Format)) {
            // Office documents: names and values are text from the file.
            out << "\n=== Document Metadata ===\n";
            for (const auto& [name, value] : info.MovieTags)
                out << "  " << displayText(name) << ": " << quoteText(value) << '\n';
        } else if (!isAudioFormat(info.Format)) {
            out << "\n=== Movie Metadata ===\n";
            for (const auto& [name, value] : info.MovieTags) out << "  " << name << ": " << value << '\n';
        } else {
            // Recordings: names and values are text from the file.
            out << "\n=== Audio Metadata ===\n";
            for (const auto& [name, value] : info.MovieTags)
                out << "  " << displayText(name) << ": " << quoteText(value) << '\n';
        }
    }
}

}  // namespace quorlix::cli
