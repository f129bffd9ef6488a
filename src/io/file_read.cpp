// Reading a whole input file, bounded by the size limit.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "io/files.hpp"
#include "io/system_calls.hpp"

namespace quorlix::io {

// The hint only sizes the first buffer; the end is where a read returns 0. With a hint of 10 the
// buffer has 11 bytes: one read brings 10, the next finds the end, and no growth is needed.
Error readWhole(const std::filesystem::path& path, Bytes& out, std::uint64_t sizeHint) {
    const SystemCalls& sys = systemCalls();
    int fd = sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return systemError("open", path, errno);
    constexpr std::size_t limit = static_cast<std::size_t>(MaxInputBytes);
    // One byte past the expected size, so a file that grew is noticed.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(sizeHint, limit)) + 1);
    std::size_t len = 0;
    for (;;) {
        // The cap of limit + 1 leaves room for the byte that proves a file too large. A full
        // buffer of that size has already returned below, so no read asks for 0 bytes and mistakes
        // the answer for the end.
        if (len == out.size()) out.resize(std::min(out.size() + (std::size_t{1} << 20), limit + 1));
        ssize_t n = sys.read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            int e = errno;
            sys.close(fd);
            out.clear();
            return systemError("read", path, e);
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
        if (len > limit) {
            sys.close(fd);
            out.clear();
            return inputTooLarge();
        }
    }
    sys.close(fd);
    out.resize(len);
    return Error();
}

Error readLimited(const std::filesystem::path& path, Bytes& out, unsigned* mode) {
    struct stat st {};
    if (systemCalls().stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
    if (st.st_size > MaxInputBytes) return inputTooLarge();
    // Set before the read, so it is filled in even when readWhole then fails.
    if (mode != nullptr) *mode = static_cast<unsigned>(st.st_mode & 07777);
    return readWhole(path, out, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace quorlix::io
