// Replacing an output file whole: a temporary file beside it, synced, renamed
// over it, and the directory synced so the rename itself is durable.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "io/files.hpp"
#include "io/signals.hpp"
#include "io/system_calls.hpp"
#include "report/quote.hpp"

namespace quorlix::io {

namespace {

constexpr std::string_view TempPrefix = ".quorlix-";

// Names for temporary files need not be unpredictable, only unlikely to
// collide (the file is created exclusively and another name is tried when it
// exists), so a failing entropy source falls back to the clock and the pid.
std::string randomPart() {
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 rng{[] {
        std::uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<std::uint64_t>(::getpid()) << 32);
        return seed;
    }()};
    std::string s(12, '0');
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

// Holds SIGINT, SIGTERM and SIGHUP back on this thread for a few system
// calls, so a signal cannot fall between creating a file and registering it.
class CleanupSignalsHeld {
public:
    CleanupSignalsHeld() noexcept {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGHUP);
        ::pthread_sigmask(SIG_BLOCK, &held, &old_);
    }
    ~CleanupSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
    CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Where the signal handler finds a temporary file made inside a held folder:
// through the folder's descriptor in /proc, which leads to that very folder
// whatever its path has become; without /proc, by the folder's path.
std::string heldFolderPath(int dirFd, const std::filesystem::path& dir, const std::string& name) {
    static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
    if (procFds) return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir / name, ec);
    return ec ? (dir / name).string() : absolute.string();
}

}  // namespace

// A temporary file being written: open, registered for removal on a signal,
// removed when dropped before it is renamed into place. It is made by path,
// or by name inside a folder held open (`dirFd` other than AT_FDCWD). Its
// errors name the output it stands for, the path the caller gave: the
// temporary name means nothing to the person reading the message.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) systemCalls().close(fd_);
        if (!path_.empty()) {
            if (dirFd_ == AT_FDCWD)
                systemCalls().unlink(path_.c_str());
            else
                systemCalls().unlinkat(dirFd_, name_.c_str(), 0);
        }
        registration_.release();
    }

    // Creates a new ".quorlix-<pid>-*" file in `dir`, or in the folder open
    // as `dirFd` that `dir` names, to become `output`. The process id lets a
    // later run tell the leftovers of a dead writer from a live one's files.
    Error create(const std::filesystem::path& dir, const std::filesystem::path& output, int dirFd = AT_FDCWD) {
        const SystemCalls& sys = systemCalls();
        dirFd_ = dirFd;
        shown_ = output;
        std::filesystem::path temp;
        const std::string prefix = std::string(TempPrefix) + std::to_string(::getpid()) + "-";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = prefix + randomPart();
            temp = dir / name;
            std::string absolute;
            if (dirFd == AT_FDCWD) {
                std::error_code ec;
                std::filesystem::path abs = std::filesystem::absolute(temp, ec);
                absolute = ec ? temp.string() : abs.string();
            } else {
                absolute = heldFolderPath(dirFd, dir, name);
            }
            CleanupSignalsHeld held;
            if (dirFd == AT_FDCWD)
                fd_ = sys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            else
                fd_ = sys.openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ >= 0) {
                path_ = temp;
                name_ = std::move(name);
                absolute_ = std::move(absolute);
                registration_.track(absolute_);
                return Error();
            }
            if (errno != EEXIST) break;
        }
        // The temporary name is the library's own: the message names the
        // output, and the failure's path is the folder the caller can mend.
        const int e = errno;
        const Error shown = systemError("open", shown_, e);
        return Error::System(shown.message(), e, dir.string(), shown.plainMessage());
    }

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    // The output this file becomes, which its errors name.
    const std::filesystem::path& shown() const noexcept { return shown_; }

    // Closes the file; an error names the operation and the output.
    Error close() {
        int fd = fd_;
        fd_ = -1;
        if (systemCalls().close(fd) != 0) return systemError("close", shown_, errno);
        return Error();
    }

    // Renames the closed file to `target`; the file is no longer ours then.
    Error renameTo(const std::filesystem::path& target) {
        if (systemCalls().rename(path_.c_str(), target.c_str()) != 0) return systemError("rename", target, errno);
        return renamed();
    }

    // Renames the closed file made in a held folder to `name` in that
    // folder, `shown` naming the target in messages.
    Error renameAt(const std::string& name, const std::filesystem::path& shown) {
        if (systemCalls().renameat(dirFd_, name_.c_str(), dirFd_, name.c_str()) != 0)
            return systemError("rename", shown, errno);
        return renamed();
    }

private:
    Error renamed() {
        registration_.release();
        path_.clear();
        return Error();
    }

    int fd_ = -1;
    int dirFd_ = AT_FDCWD;
    std::filesystem::path path_;
    std::filesystem::path shown_;
    std::string name_;
    std::string absolute_;  // what the signal handler removes
    TempFileRegistration registration_;
};

namespace {

// Makes the directory entries of `dir` durable. File systems that cannot
// sync a directory say EINVAL; there is nothing more to do on them.
Error syncDirectory(int dirFd, const std::filesystem::path& dir) {
    if (systemCalls().fsync(dirFd) != 0 && errno != EINVAL) return systemError("sync", dir, errno);
    return Error();
}

// An open directory, closed at the end of the scope.
struct DirectoryHandle {
    int fd = -1;
    ~DirectoryHandle() {
        if (fd >= 0) systemCalls().close(fd);
    }
};

// Gives the temporary file the times asked for, if any.
Error setTimes(const TempFile& temp, const FileTimes* times) {
    if (times == nullptr) return Error();
    const struct timespec both[2] = {times->access, times->modified};
    if (::futimens(temp.fd(), both) != 0) return systemError("set times of", temp.shown(), errno);
    return Error();
}

}  // namespace

Error fileTimes(const std::filesystem::path& path, FileTimes& times) {
    struct stat st {};
    if (systemCalls().stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
    times.access = st.st_atim;
    times.modified = st.st_mtim;
    return Error();
}

Error writeAtomic(const std::filesystem::path& path, ByteView bytes, unsigned mode) {
    OutputKind kind = OutputKind::File;
    if (Error err = outputKind(path, kind)) return err;
    if (kind == OutputKind::Stream) return writeStream(path, bytes);
    return writeAtomicWith(path, mode,
                           [&](int fd, const std::filesystem::path& temp) { return writeAll(fd, temp, bytes); });
}

Error writeAtomicAt(int dirFd, const std::filesystem::path& dir, const std::string& name, ByteView bytes,
                    unsigned mode, const PrepareFunction& prepare) {
    return writeAtomicAt(dirFd, dir, name, bytes, mode, prepare, ReplaceOptions{});
}

Error writeAtomicAt(int dirFd, const std::filesystem::path& dir, const std::string& name, ByteView bytes,
                    unsigned mode, const PrepareFunction& prepare, const ReplaceOptions& options) {
    const SystemCalls& sys = systemCalls();
    const std::filesystem::path shown = dir / name;
    const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
    OutputKind kind = OutputKind::File;
    if (Error err = outputKindAt(dirFd, name.c_str(), shown, kind)) return err;
    if (kind == OutputKind::Stream) {
        const int fd = sys.openat(dirFd, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0);
        if (fd < 0) return systemError("open", shown, errno);
        Error err = writeAll(fd, shown, bytes);
        if (sys.close(fd) != 0 && !err) err = systemError("close", shown, errno);
        // Nothing waits for the barrier; what it is told keeps its turn.
        if (options.barrier != nullptr && !err) options.barrier->note(options.done);
        return err;
    }

    if (options.barrier != nullptr) {
        // The barrier's form: written, its writeback started, closed and
        // handed over; the flush and the rename wait for the barrier.
        std::shared_ptr<Barrier::Folder> held = options.barrier->adopt(dirFd, folder);
        if (!held) return systemError("open", folder, errno);
        auto temp = std::make_unique<TempFile>();
        if (Error err = temp->create(folder, shown, Barrier::descriptor(*held))) return err;
        if (sys.fchmod(temp->fd(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", shown, errno);
        if (Error err = writeAll(temp->fd(), shown, bytes)) return err;
        if (prepare) prepare(temp->fd());
        if (Error err = setTimes(*temp, options.times)) return err;
        ::sync_file_range(temp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (Error err = temp->close()) return err;
        options.barrier->hold(std::move(held), std::move(temp), name, shown, bytes.size(), options.done,
                              options.replaced);
        return Error();
    }

    TempFile temp;
    if (Error err = temp.create(folder, shown, dirFd)) return err;
    if (sys.fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", shown, errno);
    if (Error err = writeAll(temp.fd(), shown, bytes)) return err;
    if (prepare) prepare(temp.fd());
    if (Error err = setTimes(temp, options.times)) return err;
    if (sys.fsync(temp.fd()) != 0) return systemError("sync", shown, errno);
    if (Error err = temp.close()) return err;
    if (Error err = temp.renameAt(name, shown)) return err;
    return syncDirectory(dirFd, folder);
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill) {
    return writeAtomicWith(path, mode, fill, CheckFunction());
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check) {
    return writeAtomicWith(path, mode, fill, check, nullptr);
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check, const FileTimes* times) {
    const SystemCalls& sys = systemCalls();
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // The plan is written at offsets, which a FIFO or device cannot take;
    // and none of them is ever replaced by a file.
    OutputKind kind = OutputKind::File;
    if (Error err = outputKind(path, kind)) return err;
    if (kind == OutputKind::Stream) return namedError("output ", path.string(), " is not a regular file");

    TempFile temp;
    if (Error err = temp.create(dir, path)) return err;
    // Opened before anything is replaced, so a directory that cannot be
    // synced fails the write while the output is still untouched.
    DirectoryHandle directory;
    directory.fd = sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (directory.fd < 0) return systemError("open", dir, errno);

    // fchmod is not subject to the umask, so the mode is exactly `mode`.
    if (sys.fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", path, errno);
    if (Error err = fill(temp.fd(), path)) return err;
    Error verdict;
    if (check) {
        // Only a hint: the sync below waits for whatever it did not start.
        ::sync_file_range(temp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        verdict = check(temp.path());
        // A check that its context stopped has no verdict: nothing is
        // replaced, so the caller's "canceled" or "deadline exceeded" means
        // that the output is as it was.
        if (verdict.is(ErrCanceled) || verdict.is(ErrDeadlineExceeded)) return verdict;
    }
    // After the check, whose reading may set the access time.
    if (Error err = setTimes(temp, times)) return err;
    if (sys.fsync(temp.fd()) != 0) return systemError("sync", path, errno);
    if (Error err = temp.close()) return err;
    if (Error err = temp.renameTo(path)) return err;
    if (Error err = syncDirectory(directory.fd, dir)) return err;
    return verdict;
}


// ---- the barrier ----------------------------------------------------------------

class Barrier::Folder {
public:
    Folder(int descriptor, dev_t dev, ino_t ino, std::filesystem::path name)
        : fd(descriptor), device(dev), inode(ino), path(std::move(name)) {}
    ~Folder() { ::close(fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const int fd;
    const dev_t device;
    const ino_t inode;
    const std::filesystem::path path;
};

int Barrier::descriptor(const Folder& folder) noexcept { return folder.fd; }

// A descriptor closed when it goes.
struct Barrier::Kept {
    int fd = -1;
    Kept() = default;
    explicit Kept(int descriptor) noexcept : fd(descriptor) {}
    Kept(Kept&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Kept& operator=(Kept&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Kept() {
        if (fd >= 0) ::close(fd);
    }
};

// Destroyed in reverse order: the temporary file (removed unless renamed)
// before the folder it lies in lets go.
struct Barrier::Held {
    std::shared_ptr<Folder> folder;
    std::unique_ptr<TempFile> temp;
    std::string name;
    std::filesystem::path shown;
    Done done;
    Error result;
    Kept replaced;
};

struct Barrier::Round {
    std::vector<std::shared_ptr<Folder>> folders;
    std::vector<Held> held;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t replaced = 0;  // descriptors of replaced files kept
    std::size_t descriptors() const noexcept { return folders.size() + replaced; }
};

Barrier::Limits Barrier::limitsFor(std::size_t openFiles, std::size_t workers) noexcept {
    Limits limits;
    // Standard streams, the walk's folders, each worker's input, folder and
    // temporary file, and room for whatever else the process opens.
    const std::size_t reserved = 64 + 8 * workers;
    const std::size_t spare = openFiles > reserved ? openFiles - reserved : 0;
    limits.descriptors = std::max<std::size_t>(spare / 2, 8);
    return limits;
}

Barrier::Barrier() : Barrier(Limits{}) {}
Barrier::Barrier(Limits limits) : limits_(limits), round_(std::make_unique<Round>()) {}
Barrier::~Barrier() { drop(); }

std::shared_ptr<Barrier::Folder> Barrier::adopt(int dirFd, const std::filesystem::path& dir) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& f : round_->folders)
        if (f->device == st.st_dev && f->inode == st.st_ino) return f;
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    round_->folders.push_back(std::make_shared<Folder>(fd, st.st_dev, st.st_ino, dir));
    return round_->folders.back();
}

void Barrier::hold(std::shared_ptr<Folder> folder, std::unique_ptr<TempFile> temp, const std::string& name,
                   const std::filesystem::path& shown, std::uint64_t bytes, Done done, int replaced) {
    std::lock_guard lock(mutex_);
    Kept old;
    if (replaced >= 0 && round_->descriptors() < limits_.descriptors) {
        old = Kept(::fcntl(replaced, F_DUPFD_CLOEXEC, 0));
        if (old.fd >= 0) ++round_->replaced;
    }
    round_->held.push_back(Held{std::move(folder), std::move(temp), name, shown, std::move(done), Error(), std::move(old)});
    ++round_->files;
    round_->bytes += bytes;
}

void Barrier::note(Done done) {
    std::lock_guard lock(mutex_);
    round_->held.push_back(Held{nullptr, nullptr, {}, {}, std::move(done), Error(), Kept()});
}

void Barrier::flushIfDue() {
    std::unique_ptr<Round> due;
    {
        std::lock_guard lock(mutex_);
        if (round_->files < limits_.files && round_->bytes < limits_.bytes &&
            round_->descriptors() < limits_.descriptors)
            return;
        due = std::exchange(round_, std::make_unique<Round>());
    }
    run(*due);
}

void Barrier::flush() {
    std::unique_ptr<Round> due;
    {
        std::lock_guard lock(mutex_);
        due = std::exchange(round_, std::make_unique<Round>());
    }
    run(*due);
}

void Barrier::drop() {
    std::unique_ptr<Round> gone;
    std::lock_guard lock(mutex_);
    gone = std::exchange(round_, std::make_unique<Round>());
}

// The barrier: each file system flushed once (syncfs writes back every
// dirty page of the file system and commits its journal, so every held
// file's data and size are on the disk before any name points at them),
// then the renames, then each folder synced once so the new names last.
// A flush that fails renames nothing on its file system.
void Barrier::run(Round& round) {
    if (round.held.empty()) return;
    std::lock_guard one(flushing_);
    const SystemCalls& sys = systemCalls();

    struct State {
        const Folder* folder;
        Error error;  // the flush of its file system, then the folder's sync
        bool renamed = false;
    };
    std::vector<State> states;
    auto stateOf = [&states](const Folder* f) -> State& {
        for (State& s : states)
            if (s.folder == f) return s;
        states.push_back(State{f, Error(), false});
        return states.back();
    };
    for (const Held& h : round.held)
        if (h.folder) stateOf(h.folder.get());

    // One flush per file system; its result is every folder's on it.
    for (std::size_t i = 0; i < states.size(); ++i) {
        State& s = states[i];
        bool flushed = false;
        for (std::size_t j = 0; j < i && !flushed; ++j) {
            if (states[j].folder->device != s.folder->device) continue;
            s.error = states[j].error;
            flushed = true;
        }
        if (!flushed && sys.syncfs(s.folder->fd) != 0) s.error = systemError("syncfs", s.folder->path, errno);
    }

    for (Held& h : round.held) {
        if (!h.folder) continue;
        State& s = stateOf(h.folder.get());
        if (s.error)
            h.result = s.error;
        else if (Error err = h.temp->renameAt(h.name, h.shown))
            h.result = err;
        else
            s.renamed = true;
        h.temp.reset();  // removes the temporary file when it was not renamed
    }
    for (State& s : states)
        if (s.renamed) s.error = syncDirectory(s.folder->fd, s.folder->path);
    for (Held& h : round.held)
        if (h.folder && !h.result) h.result = stateOf(h.folder.get()).error;
    for (Held& h : round.held)
        if (h.done) h.done(std::move(h.result));
}

// ---- leftovers ------------------------------------------------------------------

namespace {

// When the system last booted, in seconds since the epoch; 0 when unknown.
std::int64_t bootTime() {
    static const std::int64_t boot = [] {
        std::int64_t seconds = 0;
        if (std::FILE* f = std::fopen("/proc/stat", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                long long value = 0;
                if (std::sscanf(line, "btime %lld", &value) == 1) {
                    seconds = value;
                    break;
                }
            }
            std::fclose(f);
        }
        return seconds;
    }();
    return boot;
}

// The writer's process id in a temporary file's name ".quorlix-<pid>-<12
// letters or digits>", or 0 when the name is not of that form.
pid_t writerOf(std::string_view name) {
    if (name.substr(0, TempPrefix.size()) != TempPrefix) return 0;
    name.remove_prefix(TempPrefix.size());
    std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() - dash - 1 != 12) return 0;
    long long pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    for (char c : name.substr(dash + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return 0;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::size_t removeLeftovers(int dirFd) {
    // The listing gets a descriptor of its own, read from the start.
    const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return 0;
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        ::close(own);
        return 0;
    }
    std::size_t removed = 0;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(d)) {
        const pid_t writer = writerOf(entry->d_name);
        if (writer == 0 || writer == self) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A process id may have been given to another process since; a
        // file older than the boot cannot belong to anything running.
        const bool gone = (::kill(writer, 0) != 0 && errno == ESRCH) || st.st_mtim.tv_sec < bootTime();
        if (gone && ::unlinkat(::dirfd(d), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace quorlix::io
