// The batch forms of the program: option checks, the walk feeding the
// workers, the report and the end by signal; see batch.hpp.
#include "batch.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "report/quote.hpp"
#include "report.hpp"
#include "signals.hpp"
#include "walk.hpp"
#include "worker.hpp"

namespace quorlix::cli::batch {

namespace fs = std::filesystem;

namespace {

// More workers than this is a typing mistake, not a machine.
constexpr std::uint64_t maxJobs = 1024;

// Must name each flag that registerFlags adds: requested looks only at this list, so a flag left
// out would not select the batch form by itself.
constexpr std::array<std::string_view, 11> batchFlagNames{
    "inplace", "outdir", "force", "check", "r", "ext", "hidden", "files-from", "0", "j", "q"};

// Status 2 stands for a command line that cannot be used; failures during the work give 1.
// Returning it lets run report and leave in one statement.
int usageError(std::ostream& err, std::string_view message) {
    err << "error: " << message << '\n';
    return 2;
}

// Zero means that no number was given. The CPU count may be unknown, which the library reports as
// 0, and then one worker is used.
std::size_t workerCount(std::uint64_t jobs) {
    if (jobs != 0) return static_cast<std::size_t>(jobs);
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus == 0 ? 1 : cpus;
}

// How many files the process may have open. A batch holds a descriptor for
// each folder it writes to until the next barrier, so the soft limit (often
// 1,024) is raised to the hard one; the program never uses select().
std::size_t openFilesAllowed() {
    struct rlimit limit {};
    // If the limit cannot be read, the common soft limit of 1024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    // Raises the limit only when there is room below the hard one: soft 1024 with hard 4096
    // becomes 4096. An unlimited hard limit leads to a request for 1048576.
    if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
        // On refusal the old limit stays in force, and the result is computed from that.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // Caps the answer, not the limit itself: with 2000000 descriptors allowed, the caller is told
    // 1048576.
    constexpr rlim_t most = rlim_t{1} << 20;
    return static_cast<std::size_t>(limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > most ? most : limit.rlim_cur);
}

// Calls `each` with every path of a list read from `fd`: lines, or
// NUL-separated names; empty entries are passed over, an entry longer than
// the path limit ends the list with an error. The reading waits in
// short slices, so a stop request is seen even while a pipe stays silent.
// Returns the read error, or "".
template <class Each, class Stopped>
std::string readList(int fd, bool nul, Each each, Stopped stopped) {
    const char separator = nul ? '\0' : '\n';
    // Lives outside the read loop, so a name split between two reads is joined again.
    std::string entry;
    std::array<char, 65536> buffer{};
    for (;;) {
        // A stop is no read error, so it returns the empty string.
        if (stopped()) return {};
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, 50);
        if (ready < 0 && errno != EINTR) return std::strerror(errno);
        // After a timeout of 50 ms or an interrupted wait, the loop goes back to the stop check.
        if (ready <= 0) continue;
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::strerror(errno);
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[static_cast<std::size_t>(i)] != separator) {
                // A list without separators (-files-from /dev/zero) would
                // grow one entry without end; no path is longer than this.
                if (entry.size() >= PATH_MAX)
                    return "an entry is longer than the path limit (" + std::to_string(PATH_MAX) + " bytes)";
                entry += buffer[static_cast<std::size_t>(i)];
                continue;
            }
            // Asks about a stop for each entry, because one 64 KiB buffer can hold thousands of
            // names.
            if (!entry.empty() && !stopped()) each(entry);
            entry.clear();
        }
    }
    // The last entry needs no separator after it.
    if (!entry.empty() && !stopped()) each(entry);
    return {};
}

}  // namespace

// Ties each flag to a field of the settings. A new flag also belongs in batchFlagNames, and in
// printHelp, whose text is written by hand.
void registerFlags(FlagSet& flags, Settings& s) {
    flags.boolVar(s.inplace, "inplace", "clean each file in place (atomic replacement, permission bits kept)");
    flags.stringVar(s.outdir, "outdir", "DIR", "write cleaned copies under DIR, mirroring the folders walked");
    flags.boolVar(s.force, "force", "with -outdir, replace files that exist");
    flags.boolVar(s.check, "check", "write nothing; list files that carry removable metadata, exit 1 if any");
    flags.boolVar(s.recursive, "r", "walk folders recursively");
    flags.stringVar(s.ext, "ext", "LIST",
                    "file name endings taken while walking (default " + std::string(defaultEndings) + ")");
    flags.boolVar(s.hidden, "hidden", "walk hidden files and folders too");
    flags.stringVar(s.filesFrom, "files-from", "FILE", "read paths from FILE, one per line (- for standard input)");
    flags.boolVar(s.nul, "0", "paths in the -files-from list are separated by NUL");
    flags.uintVar(s.jobs, "j", "N", "N workers (default: one per CPU; -j 1 keeps the order of the arguments)");
    flags.boolVar(s.quiet, "q", "print only failures and the summary");
}

// A single batch flag is enough, even one that selects no mode: -q alone leads into run, which
// then asks for -inplace, -outdir or -check.
bool requested(const FlagSet& flags, Settings& settings) {
    // Kept apart from the value so that run can tell an empty -outdir argument from a missing
    // flag.
    settings.outdirGiven = flags.wasSet("outdir");
    for (std::string_view name : batchFlagNames)
        if (flags.wasSet(name)) return true;
    return false;
}

void printHelp(std::ostream& err, std::string_view program) {
    err << "       " << program << " -inplace [options] PATH...\n"
        << "       " << program << " -outdir DIR [-force] [options] PATH...\n"
        << "       " << program << " -check [options] PATH...\n"
        << "\nMany files (PATH: a file, or a folder with -r; -json then prints JSON Lines):\n"
        << "  -inplace\n"
        << "     \tclean each file in place (atomic replacement, permission bits kept)\n"
        << "  -outdir DIR\n"
        << "     \twrite cleaned copies under DIR, mirroring the folders walked\n"
        << "  -force\n"
        << "     \twith -outdir, replace files that exist\n"
        << "  -check\n"
        << "     \twrite nothing; list files that carry removable metadata, exit 1 if any\n"
        << "  -r\n"
        << "     \twalk folders recursively\n"
        << "  -ext LIST\n"
        << "     \tfile name endings taken while walking (default " << defaultEndings << ")\n"
        << "  -hidden\n"
        << "     \twalk hidden files and folders too\n"
        << "  -files-from FILE, -0\n"
        << "     \tread paths from FILE, one per line or NUL-separated (- for standard input)\n"
        << "  -j N\n"
        << "     \tN workers (default: one per CPU)\n"
        << "  -q\n"
        << "     \tprint only failures and the summary\n";
}

// Works in three stages: the option checks, which write nothing and end with 2; the setup of the
// list and the output folder; and the batch, where this thread walks and the pool's workers
// process. Ends with 1 if a file failed or a check found something, with 0 otherwise, or by the
// signal that interrupted it. The locals are declared in an order that lets the pool go first and
// the descriptors and reporter outlive it.
int run(const Settings& settings, const Common& common, std::span<const std::string> paths, std::ostream& out,
        std::ostream& err) {
    // ---- the command line
    if (common.info || common.verbose)
        return usageError(err, "-info and -v work on one file; they do not combine with -inplace, -outdir or -check");
    // The second test covers settings filled in without a call to requested.
    const bool outdirGiven = settings.outdirGiven || !settings.outdir.empty();
    if (outdirGiven && settings.outdir.empty()) return usageError(err, "-outdir needs a folder");
    // Counts the modes chosen: -inplace with -check gives 2 and is refused, and none gives 0.
    const int modes = int(settings.inplace) + int(outdirGiven) + int(settings.check);
    if (modes == 0) return usageError(err, "the options given need one of -inplace, -outdir DIR or -check");
    if (modes > 1) return usageError(err, "-inplace, -outdir and -check exclude each other");
    if (common.findings && !settings.check) return usageError(err, "-findings works with -info or -check");
    if (settings.force && !outdirGiven) return usageError(err, "-force works with -outdir only");
    if (settings.nul && settings.filesFrom.empty()) return usageError(err, "-0 works with -files-from only");
    if (settings.jobs > maxJobs) return usageError(err, "-j takes at most " + std::to_string(maxJobs) + " workers");

    WalkRules rules;
    rules.recursive = settings.recursive;
    rules.hidden = settings.hidden;
    if (!parseEndings(settings.ext.empty() ? defaultEndings : settings.ext, rules.endings))
        return usageError(err, "-ext needs a comma-separated list of endings, such as jpg,png");

    if (paths.empty() && settings.filesFrom.empty()) return usageError(err, "no files or folders given");
    // A folder named without -r is refused before anything is written.
    if (!settings.recursive) {
        for (const std::string& path : paths) {
            // Follows symbolic links, so a link to a folder is refused too. A path that cannot be
            // examined passes here and goes on to the walker. Names from a -files-from list are
            // not covered, as they are read later.
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return usageError(err, displayText(path) + " is a folder: add -r to walk it");
        }
    }

    int listFD = -1;
    if (!settings.filesFrom.empty()) {
        listFD = settings.filesFrom == "-" ? STDIN_FILENO : ::open(settings.filesFrom.c_str(), O_RDONLY | O_CLOEXEC);
        if (listFD < 0) return usageError(err, "open " + displayText(settings.filesFrom) + ": " + std::strerror(errno));
    }
    struct CloseList {
        int fd;
        ~CloseList() {
            // Standard input was not opened here and stays open; -1 means that there is no list.
            if (fd > STDIN_FILENO) ::close(fd);
        }
    } closeList{listFD};

    Job job;
    // Exactly one mode is set by now, so the last case can only be -outdir.
    job.mode = settings.inplace ? Mode::InPlace : settings.check ? Mode::Check : Mode::OutDir;
    job.force = settings.force;
    job.preserveTimes = common.preserveTimes;
    job.clean = common.clean;
    job.findings = common.findings;
    struct CloseOutdir {
        int fd = -1;
        ~CloseOutdir() {
            if (fd >= 0) ::close(fd);
        }
    } closeOutdir;
    if (outdirGiven) {
        job.outdir = settings.outdir;
        std::error_code ec;
        // A folder that already exists is no error.
        fs::create_directories(job.outdir, ec);
        struct stat st {};
        if (!ec) closeOutdir.fd = ::open(job.outdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (ec || closeOutdir.fd < 0 || ::fstat(closeOutdir.fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            err << "error: create folder " << displayText(settings.outdir) << ": "
                << (ec ? ec.message() : std::string("not a folder")) << '\n';
            return 1;
        }
        // The job only borrows the descriptor. closeOutdir is declared outside the pool's block
        // and closes it after the workers are gone.
        job.outdirFd = closeOutdir.fd;
        // Identifies the output folder by device and inode, however its path is spelled. If it
        // lies inside a walked folder, copies just written could otherwise be taken as new input.
        rules.exclude = FileID{st.st_dev, st.st_ino};
    }

    // ---- the batch
    ReportStyle style;
    style.mode = job.mode;
    style.json = common.json;
    style.quiet = settings.quiet;
    // Progress is for a person at a terminal: both the stream and the descriptor behind it are
    // checked, since the caller may pass a stream other than std::cerr.
    style.progress = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
    Reporter reporter(out, err, style);

    // A signal cancels this context through the watch. The workers receive the same context, and
    // the walk and the list reader ask it through stopped, so one request ends all three.
    auto cancelable = Context::WithCancel(Context::Background());
    const Context ctx = cancelable.first;
    SignalWatch signals(cancelable.second);
    // Files written wait here and are made durable and visible together.
    io::Barrier barrier(io::Barrier::limitsFor(openFilesAllowed(), workerCount(settings.jobs)));
    Leftovers leftovers;
    // A check writes nothing, so the job gets no barrier, report callback or leftovers counter.
    // The pointers refer to locals of this function, which outlive the pool.
    if (job.mode != Mode::Check) {
        job.barrier = &barrier;
        job.report = [&reporter](const FileOutcome& file) { reporter.add(file); };
        job.leftovers = &leftovers;
    }
    {
        // The job must be complete before this line, as the workers take it from here. The
        // enclosing block ends the pool before the totals below are read.
        Pool pool(ctx, job, workerCount(settings.jobs), [&reporter](const FileOutcome& file) { reporter.add(file); });
        // No worker at all ends the batch; fewer than wanted only gives a warning.
        if (pool.started() == 0) {
            err << "error: cannot start a worker thread: " << pool.startFailure() << '\n';
            return 1;
        }
        if (pool.started() < pool.wanted())
            err << "warning: " << pool.started() << " of " << pool.wanted()
                << " worker threads started (" << pool.startFailure() << "); going on with them\n";
        auto stopped = [&ctx] { return static_cast<bool>(ctx.err()); };
        // The walk runs on this thread and hands over files as it finds them, so work starts
        // before the walk is complete.
        Walker walker(rules, [&pool](Item item) { pool.push(std::move(item)); }, stopped);
        for (const std::string& path : paths) {
            if (stopped()) break;
            walker.named(path);
        }
        if (listFD >= 0) {
            std::string failure =
                readList(listFD, settings.nul, [&walker](const std::string& path) { walker.named(path); }, stopped);
            // A broken list becomes a failed item of its own, so it shows in the report and the
            // exit status, while the paths read before it are still processed.
            if (!failure.empty())
                pool.push(Item{settings.filesFrom, {}, true, namedError("read ", settings.filesFrom, ": " + failure)});
        }
        // Has to come before the flush, so that files still in the workers' hands are included in
        // it.
        pool.finish();
        // The files written before a signal are whole: they take their place.
        barrier.flush();
        for (const auto& [path, left] : pool.linksLeft())
            reporter.warn(path, "the file has " + std::to_string(left) +
                                    " other hard link(s); they keep the old content with its metadata");
    }
    if (const std::size_t removed = leftovers.removed(); removed > 0)
        err << "note: removed " << removed << " temporary file" << (removed == 1 ? "" : "s")
            << " left behind by an interrupted run\n";

    const bool interrupted = signals.received() != 0;
    reporter.finish(interrupted);
    if (interrupted) {
        // Flushed by hand, because a process ended by a signal runs no destructors that would
        // write out buffered text.
        out.flush();
        err.flush();
        signals.endBySignal();
    }
    const Tally tally = reporter.tally();
    // Failures count in each mode, findings only in a check: three files with metadata and no
    // failure give 1 with -check, but 0 once -inplace has cleaned them.
    if (tally.failed > 0 || (job.mode == Mode::Check && tally.found > 0)) return 1;
    return 0;
}

}  // namespace quorlix::cli::batch
