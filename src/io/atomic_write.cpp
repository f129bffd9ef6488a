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
#include "quote.hpp"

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

// A temporary file being written: open, registered for removal on a signal,
// removed when dropped before it is renamed into place.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) systemCalls().close(fd_);
        if (!path_.empty()) systemCalls().unlink(path_.c_str());
        registration_.release();
    }

    // Creates a new ".quorlix-*" file in `dir`.
    Error create(const std::filesystem::path& dir) {
        const SystemCalls& sys = systemCalls();
        std::filesystem::path temp;
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp = dir / (".quorlix-" + randomPart());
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
            return Error::New("rename " + displayText(path_.string()) + " " + displayText(target.string()) + ": " +
                              std::strerror(e));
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
    return writeAtomicWith(path, mode, [&](int fd, const std::filesystem::path& temp) {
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
    });
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill) {
    return writeAtomicWith(path, mode, fill, CheckFunction());
}

Error writeAtomicWith(const std::filesystem::path& path, unsigned mode, const FillFunction& fill,
                      const CheckFunction& check) {
    const SystemCalls& sys = systemCalls();
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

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
        // A check that its context stopped has no verdict: nothing is
        // replaced, so the caller's "canceled" or "deadline exceeded" means
        // that the output is as it was.
        if (verdict.is(ErrCanceled) || verdict.is(ErrDeadlineExceeded)) return verdict;
    }
    if (sys.fsync(temp.fd()) != 0) return systemError("sync", temp.path(), errno);
    if (Error err = temp.close()) return err;
    if (Error err = temp.renameTo(path)) return err;
    if (Error err = syncDirectory(directory.fd, dir)) return err;
    return verdict;
}

}  // namespace quorlix::io
