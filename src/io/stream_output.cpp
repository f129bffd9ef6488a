// Outputs that are not regular files: a FIFO or a character device is
// written directly, anything else that is not a regular file is refused, so
// a rename never replaces /dev/null, a terminal or a pipe with a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "io/files.hpp"
#include "io/system_calls.hpp"
#include "report/quote.hpp"

namespace quorlix::io {

namespace {

// The kind of what stands at an output, from its status.
Error kindOf(const struct stat& st, const std::filesystem::path& shown, OutputKind& kind) {
    kind = OutputKind::File;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        kind = OutputKind::Stream;
        return Error();
    }
    const char* what = S_ISSOCK(st.st_mode) ? "a socket" : S_ISBLK(st.st_mode) ? "a block device" : nullptr;
    if (what == nullptr) return Error();
    return namedError("output ", shown.string(), " is not a regular file (" + std::string(what) + ")");
}

}  // namespace

Error outputKind(const std::filesystem::path& path, OutputKind& kind) {
    kind = OutputKind::File;
    struct stat st {};
    // Missing, or not reachable: the writing itself says why.
    if (systemCalls().stat(path.c_str(), &st) != 0) return Error();
    return kindOf(st, path, kind);
}

Error outputKindAt(int dirFd, const char* name, const std::filesystem::path& shown, OutputKind& kind) {
    kind = OutputKind::File;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error();
    return kindOf(st, shown, kind);
}

Error writeAll(int fd, const std::filesystem::path& shown, ByteView bytes) {
    const SystemCalls& sys = systemCalls();
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = sys.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("write", shown, errno);
        }
        // A regular file reports a full disk as ENOSPC, never as 0 bytes
        // written; a 0 would loop forever, so it counts as that.
        if (n == 0) return systemError("write", shown, ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    return Error();
}

Error writeStream(const std::filesystem::path& path, ByteView bytes) {
    const SystemCalls& sys = systemCalls();
    const int fd = sys.open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return systemError("open", path, errno);
    Error err = writeAll(fd, path, bytes);
    if (sys.close(fd) != 0 && !err) err = systemError("close", path, errno);
    return err;
}

}  // namespace quorlix::io
