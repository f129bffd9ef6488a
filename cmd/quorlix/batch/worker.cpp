// Processing the files of a batch; see worker.hpp.
#include "worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "engine/front.hpp"
#include "quorlix/findings.hpp"
#include "report/quote.hpp"
#include "report.hpp"

namespace quorlix::cli::batch {

namespace fs = std::filesystem;

namespace {

// The message may be built from the record's own fields, so the record is
// taken by reference and moved out only once the message is complete.
FileOutcome failed(FileOutcome& file, std::string message) {
    file.outcome = Outcome::Failed;
    file.message = std::move(message);
    return std::move(file);
}

// An error's message, and its plain form for JSON when that differs.
FileOutcome failed(FileOutcome& file, const Error& err) {
    if (err.plainMessage() != err.message()) file.plainMessage = err.plainMessage();
    return failed(file, err.message());
}

Error systemMessage(std::string_view op, const fs::path& path, int errnum) {
    return namedError(std::string(op) + " ", path.string(), ": " + std::string(std::strerror(errnum)));
}

bool ended(const Context& ctx) { return static_cast<bool>(ctx.err()); }

// An input opened for processing: its descriptor and status, and the
// folder (held open) and name it is replaced through in place.
struct OpenInput {
    int fd = -1;
    struct stat st {};
    fs::path shown;  // the name its errors use
    std::shared_ptr<const Folder> folder;
    std::string name;

    OpenInput() = default;
    OpenInput(const OpenInput&) = delete;
    OpenInput& operator=(const OpenInput&) = delete;
    ~OpenInput() {
        if (fd >= 0) ::close(fd);
    }
};

Error replacedSinceWalk(const fs::path& path) {
    return namedError("", path.string(), ": replaced since it was walked; left alone");
}

// Opens the file of `item` without waiting (opening a FIFO would wait for a
// writer) and refuses anything but a regular file. A walked file is opened
// through its folder without following a link, and must be the file the
// walk saw. A named file in place is replaced through the folder of the
// file it leads to, held open, and must be the entry found there. Returns
// the failure, or no error.
Error openInput(const Job& job, const Item& item, OpenInput& in) {
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (item.folder) {
        in.shown = item.path;
        in.fd = ::openat(item.folder->fd(), item.name.c_str(), flags | O_NOFOLLOW);
        if (in.fd < 0) return errno == ELOOP ? replacedSinceWalk(item.path) : systemMessage("open", item.path, errno);
        if (::fstat(in.fd, &in.st) != 0) return systemMessage("stat", item.path, errno);
        if (!S_ISREG(in.st.st_mode) || FileID{in.st.st_dev, in.st.st_ino} != item.id)
            return replacedSinceWalk(item.path);
        in.folder = item.folder;
        in.name = item.name;
        return {};
    }

    // A link named by the user is cleaned through to its target and stays a
    // link; walked links never get here.
    fs::path target = item.path;
    struct stat lst {};
    if (job.mode == Mode::InPlace && ::lstat(item.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        target = fs::canonical(item.path, ec);
        if (ec) return namedError("resolve ", item.path.string(), ": " + ec.message());
    }
    in.shown = target;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return systemMessage("stat", target, errno);
    in.fd = ::open(target.c_str(), flags);
    if (in.fd < 0) return systemMessage("open", target, errno);
    if (::fstat(in.fd, &in.st) != 0) return systemMessage("stat", target, errno);
    if (!S_ISREG(in.st.st_mode)) return namedError("", target.string(), ": not a regular file");
    if (job.mode != Mode::InPlace) return {};

    const fs::path dir = target.parent_path();
    const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return systemMessage("open", dir.empty() ? fs::path(".") : dir, errno);
    in.folder = std::make_shared<const Folder>(dirFd, dir);
    in.name = target.filename().string();
    struct stat entry {};
    if (::fstatat(dirFd, in.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_dev != in.st.st_dev ||
        entry.st_ino != in.st.st_ino)
        return namedError("", target.string(), ": replaced while it was opened; left alone");
    return {};
}

// The replacement options of a batch: the times asked for, and the barrier,
// which tells `file` (failed with its error, if any) once the replacement
// is done, and then runs `after`.
io::ReplaceOptions replaceOptions(const Job& job, const io::FileTimes* times, const FileOutcome& file,
                                  std::function<void()> after) {
    io::ReplaceOptions options;
    options.times = times;
    if (job.barrier != nullptr) {
        options.barrier = job.barrier;
        options.done = [file = FileOutcome(file), after = std::move(after), report = job.report](Error err) mutable {
            if (after) after();
            report(err ? failed(file, err) : std::move(file));
        };
    }
    return options;
}

// The categories of the file's findings, each once, most sensitive first.
std::vector<std::string> findingCategories(const Context& ctx, ByteView input) {
    std::vector<std::string> names;
    for (const Finding& f : FindingsBytes(ctx, input).findings.Items) {
        std::string name(categoryName(f.Category));
        if (names.empty() || names.back() != name) names.push_back(std::move(name));
    }
    return names;
}

// What -thorough would still remove from a file the cleaning asked for
// leaves as it is, named as the report of a cleaning names it; nothing when
// it would change nothing (or could not clean the file). A colour profile
// is not named: it says nothing about the person or the camera, most photos
// carry one, and their lines stay as they were.
std::optional<std::vector<std::string>> thoroughOnly(const Report& report, bool changes) {
    if (!changes) return std::nullopt;
    std::vector<std::string> kinds = removedItems(report);
    if (kinds.empty()) return std::vector<std::string>{"other data"};
    std::erase(kinds, "ICC profile");
    if (kinds.empty()) return std::nullopt;
    return kinds;
}

// Whether the cleaning left something that may still say where or who.
bool leaves(const Report& report) { return !report.NotRemoved.empty(); }

// A file the cleaning leaves as it is: clean, or found when something that
// may say where or who stays in it; never called clean then.
Outcome leftAsItIs(const Report& report) { return leaves(report) ? Outcome::Found : Outcome::Clean; }

CleanOptions thoroughToo(CleanOptions options) {
    options.Thorough = true;
    return options;
}

// In place: the cleaned bytes pass the check CleanFile makes of what it
// wrote (cleaned again, as a plan only, they come back unchanged), then
// replace the file through a temporary file beside it, in the folder held
// open, with the file's own permission bits (and owner, where allowed). The
// check runs before the replacement, so a file that fails it is left as it
// was.
std::optional<FileOutcome> replaceInPlace(FileOutcome file, const Job& job, const OpenInput& in,
                                          const Bytes& cleaned, FileClaims* files) {
    const struct stat& st = in.st;
    if (Error err = verifyCleaned(Context::Background(), cleaned, job.clean)) return failed(file, err);
    if (files == nullptr && st.st_nlink > 1)
        file.warning = "the file has " + std::to_string(st.st_nlink - 1) +
                       " other hard link(s); they keep the old content with its metadata";
    file.outcome = Outcome::Cleaned;
    // The times as they were before this run read the file.
    const io::FileTimes times{st.st_atim, st.st_mtim};
    io::ReplaceOptions options = replaceOptions(job, job.preserveTimes ? &times : nullptr, file, {});
    options.replaced = in.fd;
    const bool otherOwner = st.st_uid != ::geteuid() || st.st_gid != ::getegid();
    Error err = io::writeAtomicAt(
        in.folder->fd(), in.folder->path(), in.name, cleaned, static_cast<unsigned>(st.st_mode & 07777),
        [&](int fd) {
            // Only root may give the file back to another user; anyone else
            // keeps the file as their own, as any editor would.
            if (otherOwner) {
                [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
            }
            // The cleaned file, met again under its name later in the run,
            // is not taken again.
            struct stat made {};
            if (files != nullptr && ::fstat(fd, &made) == 0) files->claim(FileID{made.st_dev, made.st_ino});
        },
        options);
    if (err) return failed(file, err);
    // The other names of the file keep the old content unless the run
    // cleans them too; the batch warns at its end about those it did not.
    if (files != nullptr) files->cleaned(FileID{st.st_dev, st.st_ino}, st.st_nlink, file.path);
    if (options.barrier != nullptr) return std::nullopt;
    return file;
}

// Makes the folders of `mirror` below the output folder, one at a time from
// the output folder's descriptor, never following a symbolic link that
// stands there. On success `dirFd` is the folder the file goes into (owned
// when it is not `base`, the output folder's descriptor). Returns the failure.
Error openMirrorFolder(const Job& job, int base, const fs::path& mirror, int& dirFd) {
    dirFd = base;
    fs::path at = job.outdir;
    for (const fs::path& part : mirror.parent_path()) {
        at /= part;
        if (::mkdirat(dirFd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            const int e = errno;
            if (dirFd != base) ::close(dirFd);
            return systemMessage("create folder", at, e);
        }
        const int next = ::openat(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        struct stat st {};
        const bool link = next < 0 && ::fstatat(dirFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(st.st_mode);
        if (dirFd != base) ::close(dirFd);
        dirFd = next;
        if (next < 0) {
            dirFd = base;
            if (link) return namedError("create folder ", at.string(), ": a symbolic link stands there; not followed");
            return systemMessage("create folder", at, e);
        }
    }
    return {};
}

std::optional<FileOutcome> copyToOutdir(const Context& ctx, FileOutcome file, const Job& job, OutputClaims& claims,
                                        const Item& item, const OpenInput& in, const Bytes& cleaned, bool changed) {
    const fs::path output = job.outdir / item.mirror;
    file.output = output.string();
    if (!claims.claim(file.output))
        return failed(file, namedError("another input of this run is written to ", file.output, ""));
    // The claim lasts until the output is in place: with a barrier, until
    // the barrier has renamed it.
    struct Release {
        OutputClaims& claims;
        std::string path;
        bool handedOver = false;
        ~Release() {
            if (!handedOver) claims.release(path);
        }
    } release{claims, file.output};

    struct CloseFolder {
        int fd, keep;
        ~CloseFolder() {
            if (fd >= 0 && fd != keep) ::close(fd);
        }
    };
    // The batch holds the output folder open; a caller that did not gets it
    // opened here.
    CloseFolder ownBase{-1, -1};
    int base = job.outdirFd;
    if (base < 0) {
        ownBase.fd = base = ::open(job.outdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base < 0) return failed(file, systemMessage("open folder", job.outdir, errno));
    }
    int dirFd = -1;
    if (Error failure = openMirrorFolder(job, base, item.mirror, dirFd)) return failed(file, failure);
    CloseFolder closeFolder{dirFd, base};
    const std::string name = item.mirror.filename().string();
    if (job.leftovers != nullptr) job.leftovers->visit(dirFd);
    struct stat st {};
    if (!job.force && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failed(file, namedError("output ", file.output, " exists (-force replaces it)"));

    if (Error err = verifyCleaned(ctx, cleaned, job.clean)) {
        if (ended(ctx)) return failed(file, ctx.err());
        return failed(file, err);
    }
    const unsigned mode = io::outputMode(static_cast<unsigned>(in.st.st_mode & 07777), io::processUmask());
    file.outcome = changed ? Outcome::Cleaned : file.report ? leftAsItIs(*file.report) : Outcome::Clean;
    // The times as they were before this run read the input.
    const io::FileTimes times{in.st.st_atim, in.st.st_mtim};
    const io::ReplaceOptions options =
        replaceOptions(job, job.preserveTimes ? &times : nullptr, file,
                       [&claims, output = file.output] { claims.release(output); });
    if (Error err = io::writeAtomicAt(dirFd, output.parent_path(), name, cleaned, mode, {}, options))
        return failed(file, err);
    if (options.barrier != nullptr) {
        release.handedOver = true;
        return std::nullopt;
    }
    return file;
}

// Movies are planned from their headers and written by the file entry
// points, never read whole: a video of many gigabytes costs its movie box.
// The file is reached through its open descriptor and its held folder, as
// every other input is. In place, the cleaned movie is written to a
// temporary name in that folder and renamed over the file with the file's
// permission bits (and owner, where allowed).
std::optional<FileOutcome> processMovie(const Context& ctx, FileOutcome file, const Job& job, const Item& item,
                                        const OpenInput& in) {
    const fs::path source = "/proc/self/fd/" + std::to_string(in.fd);
    CleanFileResult planned = planFile(ctx, source, job.clean);
    if (planned.error) {
        if (ended(ctx)) return std::nullopt;
        if (!item.named && planned.error.is(ErrUnsupportedImage)) {
            file.outcome = Outcome::Skipped;
            file.message = planned.error.message();
            return file;
        }
        return failed(file, planned.error);
    }
    const Report& r = planned.report;
    const bool changed = r.Removed != Removed{} || (r.Kept && !r.Kept->AlsoRemoved.empty());
    file.report = r;
    switch (job.mode) {
        case Mode::Check:
            file.outcome = changed || leaves(r) ? Outcome::Found : Outcome::Clean;
            if (file.outcome == Outcome::Clean && !job.clean.Thorough) {
                CleanFileResult thorough = planFile(ctx, source, thoroughToo(job.clean));
                const Report& t = thorough.report;
                if (!thorough.error)
                    file.thoroughRemoves =
                        thoroughOnly(t, t.Removed != Removed{} || (t.Kept && !t.Kept->AlsoRemoved.empty()));
            }
            return file;
        case Mode::OutDir:
            return failed(file, "a movie larger than " + std::to_string(MaxInputBytes) +
                                    " bytes is cleaned in place or in the single-file form, not with -outdir");
        case Mode::InPlace: break;
    }
    if (!changed) {
        file.outcome = leftAsItIs(r);
        return file;
    }
    if (ended(ctx)) return std::nullopt;
    static std::atomic<unsigned> serial{0};
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "mv%010u", serial.fetch_add(1) % 1000000000u);
    const std::string tempName = ".quorlix-" + std::to_string(::getpid()) + "-" + suffix;
    const int dirFd = in.folder->fd();
    const fs::path temp = "/proc/self/fd/" + std::to_string(dirFd) + "/" + tempName;
    const struct stat& st = in.st;
    const io::FileTimes times{st.st_atim, st.st_mtim};
    CleanFileResult result = cleanFileWith(ctx, source, temp, job.clean, job.preserveTimes ? &times : nullptr);
    if (result.error) {
        ::unlinkat(dirFd, tempName.c_str(), 0);
        if (ended(ctx)) return std::nullopt;
        return failed(file, result.error);
    }
    if (::fchmodat(dirFd, tempName.c_str(), st.st_mode & 07777, 0) != 0 ||
        ::renameat(dirFd, tempName.c_str(), dirFd, in.name.c_str()) != 0) {
        const int errnum = errno;
        ::unlinkat(dirFd, tempName.c_str(), 0);
        return failed(file, systemMessage("replace", in.shown, errnum));
    }
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        [[maybe_unused]] int ignored = ::fchownat(dirFd, in.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    }
    // The new entry survives a power cut once its folder is synced.
    ::fsync(dirFd);
    if (st.st_nlink > 1)
        file.warning = "the file has " + std::to_string(st.st_nlink - 1) +
                       " other hard link(s); they keep the old content with its metadata";
    file.report = result.report;
    file.outcome = Outcome::Cleaned;
    return file;
}

// Files up to this size give their turn back before they are written in
// place; larger ones keep it, so the memory held stays that of one file per
// turn plus a few small ones.
constexpr std::size_t SmallFile = std::size_t{4} << 20;

// A turn held for one scope, or given back early.
class Turn {
public:
    explicit Turn(Turns* turns) : turns_(turns) {
        if (turns_ != nullptr) turns_->take();
    }
    ~Turn() { give(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void give() {
        if (turns_ != nullptr) turns_->give();
        turns_ = nullptr;
    }

private:
    Turns* turns_;
};

std::optional<FileOutcome> process(const Context& ctx, const Job& job, OutputClaims& claims, const Item& item,
                                   Turns* turns, FileClaims* files) {
    Turn turn(turns);
    FileOutcome file;
    file.path = item.path.string();
    if (ended(ctx)) return std::nullopt;
    if (item.failure) return failed(file, item.failure);

    OpenInput in;
    if (Error failure = openInput(job, item, in)) return failed(file, failure);
    if (job.mode == Mode::InPlace && job.leftovers != nullptr) job.leftovers->visit(in.folder->fd());
    // Under -outdir every name gets its copy. A file is checked once
    // whatever names lead to it; in place, each name is cleaned once, and
    // the cleaned file is not taken again.
    if (files != nullptr && job.mode == Mode::Check && !files->claim(FileID{in.st.st_dev, in.st.st_ino}))
        return std::nullopt;
    if (files != nullptr && job.mode == Mode::InPlace) {
        struct stat dir {};
        if (::fstat(in.folder->fd(), &dir) != 0) return failed(file, systemMessage("stat", in.folder->path(), errno));
        if (!files->claimName(FileID{dir.st_dev, dir.st_ino}, in.name) || files->taken(FileID{in.st.st_dev, in.st.st_ino}))
            return std::nullopt;
    }

    // Movies past the size limit are planned from their headers and written
    // by the file entry points instead of being read whole.
    if (in.st.st_size > MaxInputBytes && movieFile("/proc/self/fd/" + std::to_string(in.fd)))
        return processMovie(ctx, std::move(file), job, item, in);
    Bytes input;
    if (in.st.st_size > MaxInputBytes) return failed(file, io::inputTooLarge());
    if (Error err = io::readOpen(in.fd, in.shown, input, static_cast<std::uint64_t>(in.st.st_size)))
        return failed(file, err);
    CleanResult cleaned = Clean(ctx, input, job.clean);
    if (cleaned.error) {
        if (ended(ctx)) return std::nullopt;
        // A walked file that is no image is passed over; a file the user
        // named is expected to be one.
        if (!item.named && (input.empty() || cleaned.error.is(ErrUnsupportedImage))) {
            file.outcome = Outcome::Skipped;
            file.message = input.empty() ? "empty file" : cleaned.error.message();
            return file;
        }
        return failed(file, cleaned.error);
    }
    const bool changed = cleaned.output != input;
    file.report = cleaned.report;
    switch (job.mode) {
        case Mode::Check:
            file.outcome = changed || leaves(cleaned.report) ? Outcome::Found : Outcome::Clean;
            if (file.outcome == Outcome::Clean && !job.clean.Thorough) {
                PlannedBytes thorough = planBytes(ctx, input, thoroughToo(job.clean));
                if (!thorough.error) file.thoroughRemoves = thoroughOnly(thorough.report, thorough.changes);
            }
            if (job.findings) file.findings = findingCategories(ctx, input);
            return file;
        case Mode::InPlace:
            // A clean file is left alone: same bytes, same modification time.
            if (!changed) {
                file.outcome = leftAsItIs(cleaned.report);
                return file;
            }
            if (ended(ctx)) return std::nullopt;
            if (cleaned.output.size() <= SmallFile) {
                Bytes().swap(input);
                turn.give();
            }
            return replaceInPlace(std::move(file), job, in, cleaned.output, files);
        case Mode::OutDir: break;
    }
    // The input is gone before the cleaned bytes are checked and written.
    Bytes().swap(input);
    if (ended(ctx)) return std::nullopt;
    return copyToOutdir(ctx, std::move(file), job, claims, item, in, cleaned.output, changed);
}

}  // namespace

void Leftovers::visit(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return;
    {
        std::lock_guard lock(mutex_);
        if (!seen_.insert({st.st_dev, st.st_ino}).second) return;
    }
    const std::size_t removed = io::removeLeftovers(dirFd);
    std::lock_guard lock(mutex_);
    removed_ += removed;
}

std::size_t Leftovers::removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

bool OutputClaims::claim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return busy_.insert(path).second;
}

void OutputClaims::release(const std::string& path) {
    std::lock_guard lock(mutex_);
    busy_.erase(path);
}

void Turns::take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
}

void Turns::give() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

bool FileClaims::claim(const FileID& id) {
    std::lock_guard lock(mutex_);
    return taken_.insert(id).second;
}

bool FileClaims::taken(const FileID& id) {
    std::lock_guard lock(mutex_);
    return taken_.count(id) != 0;
}

bool FileClaims::claimName(const FileID& folder, const std::string& name) {
    std::lock_guard lock(mutex_);
    return names_.emplace(folder, name).second;
}

void FileClaims::cleaned(const FileID& id, nlink_t links, const std::string& path) {
    std::lock_guard lock(mutex_);
    // A file of one name is recorded only when an earlier name of it was
    // cleaned (that name no longer counts among its links).
    auto it = links_.find(id);
    if (it == links_.end()) {
        if (links <= 1) return;
        it = links_.emplace(id, Links{path, links, 0}).first;
    }
    ++it->second.cleaned;
    it->second.links = std::max(it->second.links, links);
}

std::vector<std::pair<std::string, nlink_t>> FileClaims::linksLeft() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, nlink_t>> left;
    for (const auto& [id, l] : links_)
        if (l.links > l.cleaned) left.emplace_back(l.path, l.links - l.cleaned);
    return left;
}

std::optional<FileOutcome> processFile(const Context& ctx, const Job& job, OutputClaims& claims, const Item& item,
                                       Turns* turns, FileClaims* files) {
    FileOutcome file;
    try {
        file.path = item.path.string();
        return process(ctx, job, claims, item, turns, files);
    } catch (const std::bad_alloc&) {
        return failed(file, "out of memory");
    } catch (const std::exception& e) {
        return failed(file, e.what());
    }
}

// Writing in place, this many files per turn may be under way at once.
constexpr std::size_t FilesPerTurn = 4;
// How long a worker waits for more work before it flushes what is held.
constexpr std::chrono::milliseconds IdleBeforeFlush{100};

Pool::Pool(Context ctx, const Job& job, std::size_t workers, Sink sink)
    : ctx_(std::move(ctx)), job_(job), sink_(std::move(sink)), turns_(workers) {
    // With a barrier no file waits for its own sync.
    const std::size_t threads =
        job.mode == Mode::InPlace && workers > 1 && job.barrier == nullptr ? FilesPerTurn * workers : workers;
    capacity_ = 2 * threads;
    wanted_ = threads;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            // A process or thread limit: the batch goes on with the threads
            // it has, and says so.
            startFailure_ = e.code().message();
            break;
        }
    }
}

Pool::~Pool() { finish(); }

void Pool::push(Item item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return queue_.size() < capacity_ || closed_; });
    if (closed_ || ended(ctx_)) return;
    queue_.push_back(std::move(item));
    notEmpty_.notify_one();
}

void Pool::finish() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

std::optional<Item> Pool::pop() {
    std::unique_lock lock(mutex_);
    if (queue_.empty() && !closed_ && job_.barrier != nullptr &&
        !notEmpty_.wait_for(lock, IdleBeforeFlush, [this] { return !queue_.empty() || closed_; })) {
        // Out of work for a while (a list arriving slowly): what is written
        // is made visible rather than left waiting for more. A walk that only
        // pauses between folders does not cost a flush.
        lock.unlock();
        job_.barrier->flush();
        lock.lock();
    }
    notEmpty_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    notFull_.notify_one();
    return item;
}

void Pool::work() {
    while (std::optional<Item> item = pop()) {
        if (ended(ctx_)) continue;  // the rest of the queue is dropped
        std::optional<FileOutcome> outcome = processFile(ctx_, job_, claims_, *item, &turns_, &files_);
        if (job_.barrier == nullptr) {
            if (outcome) sink_(*outcome);
            continue;
        }
        // Told in its turn among the files waiting for the barrier.
        if (outcome) job_.barrier->note([this, file = std::move(*outcome)](Error) { sink_(file); });
        job_.barrier->flushIfDue();
    }
}

}  // namespace quorlix::cli::batch
