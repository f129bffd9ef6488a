// Replacing an output file whole: a temporary file beside it, synced, renamed
// over it, and the directory synced so the rename itself is durable.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "io/files.hpp"
#include "io/signals.hpp"
#include "io/system_calls.hpp"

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

}  // namespace

// A temporary file being written: open, registered for removal on a signal,
// removed when dropped before it is renamed into place.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) systemCalls().close(fd_);
        if (!path_.empty()) systemCalls().unlink(path_.c_str());
        registration_.release();
    }

    // Creates a new ".quorlix-<pid>-*" file in `dir`; the process id lets a
    // later run tell the leftovers of a dead writer from a live one's files.
    Error create(const std::filesystem::path& dir) {
        const SystemCalls& sys = systemCalls();
        std::filesystem::path temp;
        const std::string prefix = std::string(TempPrefix) + std::to_string(::getpid()) + "-";
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp = dir / (prefix + randomPart());
            std::error_code ec;
            std::filesystem::path absolute = std::filesystem::absolute(temp, ec);
            if (ec) absolute = temp;
            CleanupSignalsHeld held;
            fd_ = sys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ >= 0) {
                path_ = temp;
                absolute_ = absolute.string();
                registration_.track(absolute_);
                return Error();
            }
            if (errno != EEXIST) break;
        }
        return systemError("open", temp, errno);
    }

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Closes the file; an error names the operation and the file.
    Error close() {
        int fd = fd_;
        fd_ = -1;
        if (systemCalls().close(fd) != 0) return systemError("close", path_, errno);
        return Error();
    }

    // Renames the closed file to `target`; the file is no longer ours then.
    Error renameTo(const std::filesystem::path& target) {
        if (systemCalls().rename(path_.c_str(), target.c_str()) != 0) {
            int e = errno;
            return Error::New("rename " + path_.string() + " " + target.string() + ": " + std::strerror(e));
        }
        registration_.release();
        path_.clear();
        return Error();
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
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
    if (::futimens(temp.fd(), both) != 0) return systemError("set times of", temp.path(), errno);
    return Error();
}

// The barrier's form of a replacement: the temporary file is filled, given
// its mode and times, its writeback started and checked, then closed and
// handed over; the sync and the rename wait for the barrier.
Error handOver(const std::filesystem::path& path, const std::filesystem::path& dir, unsigned mode,
               const FillFunction& fill, const CheckFunction& check, const ReplaceOptions& options) {
    const SystemCalls& sys = systemCalls();
    auto temp = std::make_unique<TempFile>();
    if (Error err = temp->create(dir)) return err;
    if (sys.fchmod(temp->fd(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", temp->path(), errno);
    if (Error err = fill(temp->fd(), temp->path())) return err;
    // Writeback starts now and runs while the batch goes on; the barrier's
    // flush waits for whatever is still under way.
    ::sync_file_range(temp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    struct stat st {};
    const bool sized = ::fstat(temp->fd(), &st) == 0;
    Error verdict = check ? check(temp->path()) : Error();
    // After the check, whose reading may set the access time.
    if (Error err = setTimes(*temp, options.times)) return err;
    if (Error err = temp->close()) return err;
    options.barrier->hold(std::move(temp), path, sized ? static_cast<std::uint64_t>(st.st_size) : 0,
                          std::move(verdict), options.done);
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
    return writeAtomic(path, bytes, mode, ReplaceOptions{});
}

Error writeAtomic(const std::filesystem::path& path, ByteView bytes, unsigned mode, const ReplaceOptions& options) {
    auto fill = [&](int fd, const std::filesystem::path& temp) {
        const SystemCalls& sys = systemCalls();
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = sys.write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return systemError("write", temp, errno);
            }
            // A regular file reports a full disk as ENOSPC, never as 0 bytes
            // written; a 0 would loop forever, so it counts as that.
            if (n == 0) return systemError("write", temp, ENOSPC);
            done += static_cast<std::size_t>(n);
        }
        return Error();
    };
    return writeAtomicWith(path, mode, fill, CheckFunction(), options);
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill) {
    return writeAtomicWith(path, mode, fill, CheckFunction());
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check) {
    return writeAtomicWith(path, mode, fill, check, ReplaceOptions{});
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check, const ReplaceOptions& options) {
    const SystemCalls& sys = systemCalls();
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    if (options.barrier != nullptr) return handOver(path, dir, mode, fill, check, options);

    TempFile temp;
    if (Error err = temp.create(dir)) return err;
    // Opened before anything is replaced, so a directory that cannot be
    // synced fails the write while the output is still untouched.
    DirectoryHandle directory;
    directory.fd = sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (directory.fd < 0) return systemError("open", dir, errno);

    // fchmod is not subject to the umask, so the mode is exactly `mode`.
    if (sys.fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", temp.path(), errno);
    if (Error err = fill(temp.fd(), temp.path())) return err;
    Error verdict;
    if (check) {
        // Only a hint: the sync below waits for whatever it did not start.
        ::sync_file_range(temp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        verdict = check(temp.path());
    }
    // After the check, whose reading may set the access time.
    if (Error err = setTimes(temp, options.times)) return err;
    if (sys.fsync(temp.fd()) != 0) return systemError("sync", temp.path(), errno);
    if (Error err = temp.close()) return err;
    if (Error err = temp.renameTo(path)) return err;
    if (Error err = syncDirectory(directory.fd, dir)) return err;
    return verdict;
}


// ---- the barrier ----------------------------------------------------------------

struct Barrier::Held {
    std::unique_ptr<TempFile> temp;
    std::filesystem::path target;
    std::filesystem::path dir;
    Error verdict;
    Done done;
    Error result;
};

Barrier::Barrier() : Barrier(Limits{}) {}
Barrier::Barrier(Limits limits) : limits_(limits) {}
Barrier::~Barrier() { drop(); }

void Barrier::hold(std::unique_ptr<TempFile> temp, const std::filesystem::path& target, std::uint64_t bytes,
                   Error verdict, Done done) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::lock_guard lock(mutex_);
    held_.push_back(Held{std::move(temp), target, std::move(dir), std::move(verdict), std::move(done), Error()});
    bytes_ += bytes;
}

void Barrier::note(Done done) {
    std::lock_guard lock(mutex_);
    held_.push_back(Held{nullptr, {}, {}, Error(), std::move(done), Error()});
}

void Barrier::flushIfDue() {
    std::vector<Held> due;
    {
        std::lock_guard lock(mutex_);
        if (held_.size() < limits_.files && bytes_ < limits_.bytes) return;
        due.swap(held_);
        bytes_ = 0;
    }
    run(due);
}

void Barrier::flush() {
    std::vector<Held> due;
    {
        std::lock_guard lock(mutex_);
        due.swap(held_);
        bytes_ = 0;
    }
    run(due);
}

void Barrier::drop() {
    std::vector<Held> gone;
    std::lock_guard lock(mutex_);
    gone.swap(held_);
    bytes_ = 0;
}

// The barrier: each file system flushed once (syncfs writes back every
// dirty page of the file system and commits its journal, so every held
// file's data and size are on the disk before any name points at them),
// then the renames, then each folder synced once so the new names last.
// A flush that fails renames nothing of its file system.
void Barrier::run(std::vector<Held>& batch) {
    if (batch.empty()) return;
    std::lock_guard one(flushing_);
    const SystemCalls& sys = systemCalls();

    struct Folder {
        std::filesystem::path path;
        DirectoryHandle handle;
        dev_t device = 0;
        Error error;  // opening it, or the flush of its file system
        bool renamed = false;
    };
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<Folder*> folderOf;
    folderOf.reserve(batch.size());
    for (const Held& h : batch) {
        if (!h.temp) {  // an outcome kept in its place in the order
            folderOf.push_back(nullptr);
            continue;
        }
        Folder* found = nullptr;
        for (auto& f : folders)
            if (f->path == h.dir) found = f.get();
        if (found == nullptr) {
            auto f = std::make_unique<Folder>();
            f->path = h.dir;
            f->handle.fd = sys.open(h.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
            struct stat st {};
            if (f->handle.fd < 0)
                f->error = systemError("open", h.dir, errno);
            else if (::fstat(f->handle.fd, &st) != 0)
                f->error = systemError("stat", h.dir, errno);
            else
                f->device = st.st_dev;
            found = f.get();
            folders.push_back(std::move(f));
        }
        folderOf.push_back(found);
    }

    // One flush per file system; its result is every folder's on it.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        Folder& f = *folders[i];
        if (f.error) continue;
        bool flushed = false;
        for (std::size_t j = 0; j < i && !flushed; ++j) {
            if (folders[j]->device != f.device || folders[j]->handle.fd < 0) continue;
            f.error = folders[j]->error;
            flushed = true;
        }
        if (flushed) continue;
        if (sys.syncfs(f.handle.fd) != 0) f.error = systemError("syncfs", f.path, errno);
    }

    for (std::size_t i = 0; i < batch.size(); ++i) {
        Held& h = batch[i];
        if (folderOf[i] == nullptr) continue;
        Folder& f = *folderOf[i];
        if (f.error) {
            h.result = f.error;
        } else if (Error err = h.temp->renameTo(h.target)) {
            h.result = err;
        } else {
            f.renamed = true;
        }
        h.temp.reset();  // removes the temporary file when it was not renamed
    }
    for (auto& f : folders)
        if (f->renamed) f->error = syncDirectory(f->handle.fd, f->path);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Held& h = batch[i];
        if (folderOf[i] != nullptr && !h.result)
            h.result = folderOf[i]->error ? folderOf[i]->error : std::move(h.verdict);
    }
    folders.clear();
    for (Held& h : batch)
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

std::size_t removeLeftovers(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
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
