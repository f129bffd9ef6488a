// Replacing an output file whole: a temporary file beside it, synced, renamed
// over it, and the directory synced so the rename itself is durable.
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>

#include "io/files.hpp"
#include "io/signals.hpp"
#include "io/system_calls.hpp"

namespace quorlix::io {

namespace {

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

// A temporary file being written: open, registered for removal on a signal,
// removed when dropped before it is renamed into place. It is made by path,
// or by name inside a folder held open (`dirFd` other than AT_FDCWD).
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

    // Creates a new ".quorlix-*" file in `dir`, or in the folder open as
    // `dirFd` that `dir` names.
    Error create(const std::filesystem::path& dir, int dirFd = AT_FDCWD) {
        const SystemCalls& sys = systemCalls();
        dirFd_ = dirFd;
        std::filesystem::path temp;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = ".quorlix-" + randomPart();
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
        if (systemCalls().rename(path_.c_str(), target.c_str()) != 0) return renameFailed(target, errno);
        return renamed();
    }

    // Renames the closed file made in a held folder to `name` in that
    // folder, `shown` naming the target in messages.
    Error renameAt(const std::string& name, const std::filesystem::path& shown) {
        if (systemCalls().renameat(dirFd_, name_.c_str(), dirFd_, name.c_str()) != 0) return renameFailed(shown, errno);
        return renamed();
    }

private:
    Error renameFailed(const std::filesystem::path& target, int e) const {
        return Error::New("rename " + path_.string() + " " + target.string() + ": " + std::strerror(e));
    }
    Error renamed() {
        registration_.release();
        path_.clear();
        return Error();
    }

    int fd_ = -1;
    int dirFd_ = AT_FDCWD;
    std::filesystem::path path_;
    std::string name_;
    std::string absolute_;  // what the signal handler removes
    TempFileRegistration registration_;
};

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

}  // namespace

Error writeAtomic(const std::filesystem::path& path, ByteView bytes, unsigned mode) {
    OutputKind kind = OutputKind::File;
    if (Error err = outputKind(path, kind)) return err;
    if (kind == OutputKind::Stream) return writeStream(path, bytes);
    return writeAtomicWith(path, mode,
                           [&](int fd, const std::filesystem::path& temp) { return writeAll(fd, temp, bytes); });
}

Error writeAtomicAt(int dirFd, const std::filesystem::path& dir, const std::string& name, ByteView bytes,
                    unsigned mode, const PrepareFunction& prepare) {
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
        return err;
    }

    TempFile temp;
    if (Error err = temp.create(folder, dirFd)) return err;
    if (sys.fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) return systemError("chmod", temp.path(), errno);
    if (Error err = writeAll(temp.fd(), temp.path(), bytes)) return err;
    if (prepare) prepare(temp.fd());
    if (sys.fsync(temp.fd()) != 0) return systemError("sync", temp.path(), errno);
    if (Error err = temp.close()) return err;
    if (Error err = temp.renameAt(name, shown)) return err;
    return syncDirectory(dirFd, folder);
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill) {
    return writeAtomicWith(path, mode, fill, CheckFunction());
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check) {
    const SystemCalls& sys = systemCalls();
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // The plan is written at offsets, which a FIFO or device cannot take;
    // and none of them is ever replaced by a file.
    OutputKind kind = OutputKind::File;
    if (Error err = outputKind(path, kind)) return err;
    if (kind == OutputKind::Stream) return Error::New("output " + path.string() + " is not a regular file");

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
    if (sys.fsync(temp.fd()) != 0) return systemError("sync", temp.path(), errno);
    if (Error err = temp.close()) return err;
    if (Error err = temp.renameTo(path)) return err;
    if (Error err = syncDirectory(directory.fd, dir)) return err;
    return verdict;
}

}  // namespace quorlix::io
