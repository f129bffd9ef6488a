// The library front: size limit, format dispatch and the file operations.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <random>

#include "front.hpp"
#include "internal.hpp"

namespace quorlix {

namespace {

Error inputTooLarge() { return Error::New("input exceeds " + std::to_string(MaxInputBytes) + " bytes"); }

// An operating-system error: the operation, the path and the system's reason.
Error systemError(std::string_view op, const std::filesystem::path& path, int errnum) {
    std::string message{op};
    message += ' ';
    message += path.string();
    message += ": ";
    message += std::strerror(errnum);
    return Error::New(std::move(message));
}

Error outOfMemory() { return Error::New("out of memory"); }

// The steps every buffer entry point shares; `walk` picks the walker by format.
template <class Result, class Walk>
Result dispatch(const Context& ctx, ByteView input, Walk walk) noexcept {
    Result result{};
    if (Error err = ctx.err()) {
        result.error = err;
        return result;
    }
    if (input.empty()) {
        result.error = malformed("empty input");
        return result;
    }
    if (input.size() > static_cast<std::uint64_t>(MaxInputBytes)) {
        result.error = inputTooLarge();
        return result;
    }
    try {
        if (isJPEG(input)) return walk(0);
        if (isPNG(input)) return walk(1);
        if (isWebP(input)) return walk(2);
        result.error = Error::Detail(ErrUnsupportedImage, "magic bytes not recognized");
    } catch (const std::bad_alloc&) {
        result = Result{};
        result.error = outOfMemory();
    }
    return result;
}

// Reads a whole file straight into `out`, `sizeHint` being the size the file
// system gave. Devices, pipes and files of /proc give a size of 0 and then
// deliver any amount, so the reading also stops once more than MaxInputBytes
// bytes have come in, with the error the size test gives.
Error readWhole(const std::filesystem::path& path, Bytes& out, std::uint64_t sizeHint) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    constexpr std::size_t limit = static_cast<std::size_t>(MaxInputBytes);
    // One byte past the expected size, so a file that grew is noticed.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(sizeHint, limit)) + 1);
    std::size_t len = 0;
    for (;;) {
        if (len == out.size()) out.resize(std::min(out.size() + (std::size_t{1} << 20), limit + 1));
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            out.clear();
            return systemError("read", path, e);
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
        if (len > limit) {
            ::close(fd);
            out.clear();
            return inputTooLarge();
        }
    }
    ::close(fd);
    out.resize(len);
    return Error();
}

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

// Whether `output` already names the very file `input` is, whatever links
// lead there: a symbolic link to a directory defeats the comparison of
// paths, and writing there would replace the input.
bool sameExistingFile(const std::filesystem::path& input, const std::filesystem::path& output) {
    struct stat in {}, out {};
    return ::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

std::filesystem::path cleanAbsolute(const std::filesystem::path& p, std::error_code& ec) {
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return {};
    std::filesystem::path norm = abs.lexically_normal();
    // "dir/" names the same thing as "dir".
    if (norm.has_relative_path() && !norm.has_filename()) norm = norm.parent_path();
    return norm;
}

}  // namespace

CleanResult materialize(CleanPlan plan, ByteView input) {
    if (plan.error) return {{}, {}, std::move(plan.error)};
    return {plan.plan.materialize(input), std::move(plan.report), Error()};
}

CleanResult Clean(const Context& ctx, ByteView input) noexcept { return Clean(ctx, input, CleanOptions{}); }

CleanResult Clean(const Context& ctx, ByteView input, const CleanOptions& options) noexcept {
    return dispatch<CleanResult>(ctx, input, [&](int format) {
        switch (format) {
            case 0: return materialize(planJPEG(ctx, input, options), input);
            case 1: return materialize(planPNG(ctx, input, options), input);
            default: return materialize(planWebP(ctx, input, options), input);
        }
    });
}

CleanPlan planClean(const Context& ctx, ByteView input, const CleanOptions& options) noexcept {
    return dispatch<CleanPlan>(ctx, input, [&](int format) {
        switch (format) {
            case 0: return planJPEG(ctx, input, options);
            case 1: return planPNG(ctx, input, options);
            default: return planWebP(ctx, input, options);
        }
    });
}

InfoResult InfoBytes(const Context& ctx, ByteView input) noexcept {
    return dispatch<InfoResult>(ctx, input, [&](int format) {
        switch (format) {
            case 0: return infoJPEG(ctx, input);
            case 1: return infoPNG(ctx, input);
            default: return infoWebP(ctx, input);
        }
    });
}

DetailedInfoResult InfoBytesDetailed(const Context& ctx, ByteView input) noexcept {
    return dispatch<DetailedInfoResult>(ctx, input, [&](int format) {
        switch (format) {
            case 0: return infoJPEGDetailed(ctx, input);
            case 1: return infoPNGDetailed(ctx, input);
            default: return infoWebPDetailed(ctx, input);
        }
    });
}

Error readLimited(const std::filesystem::path& path, Bytes& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
    if (st.st_size > MaxInputBytes) return inputTooLarge();
    return readWhole(path, out, static_cast<std::uint64_t>(st.st_size));
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ea, eb;
    std::filesystem::path absA = cleanAbsolute(a, ea);
    std::filesystem::path absB = cleanAbsolute(b, eb);
    if (ea || eb) return a.native() == b.native();
    return absA.native() == absB.native();
}

Error writeAtomic(const std::filesystem::path& path, ByteView bytes, unsigned mode) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = dir / (".quorlix-" + randomPart());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return systemError("open", temp, errno);

    auto fail = [&](std::string_view op, int errnum, bool close) {
        if (close) ::close(fd);
        ::unlink(temp.c_str());
        return systemError(op, temp, errnum);
    };

    // fchmod is not subject to the umask, so the mode is exactly `mode`.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno, true);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno, true);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync", errno, true);
    if (::close(fd) != 0) return fail("close", errno, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return Error::New("rename " + temp.string() + " " + path.string() + ": " + std::strerror(e));
    }
    return Error();
}

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output) noexcept {
    return CleanFile(ctx, input, output, CleanOptions{});
}

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output, const CleanOptions& options) noexcept {
    try {
        Bytes data;
        if (Error err = readLimited(input, data)) return {{}, err};

        CleanResult first = Clean(ctx, data, options);
        if (first.error) return {{}, first.error};

        if (samePath(input, output) || sameExistingFile(input, output))
            return {{}, Error::New("input and output paths must differ")};

        if (Error err = writeAtomic(output, first.output, OutputFileMode)) return {{}, err};

        Bytes written;
        if (Error err = readWhole(output, written, first.output.size())) return {{}, err};

        CleanResult check = Clean(ctx, written, options);
        if (check.error)
            return {{}, Error::Wrap("post-clean verification failed: " + check.error.message(), check.error)};
        return {std::move(first.report), Error()};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}


InfoResult InfoFile(const Context& ctx, const std::filesystem::path& input) noexcept {
    try {
        Bytes data;
        if (Error err = readLimited(input, data)) return {{}, err};
        return InfoBytes(ctx, data);
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

DetailedInfoResult InfoFileDetailed(const Context& ctx, const std::filesystem::path& input) noexcept {
    try {
        Bytes data;
        if (Error err = readLimited(input, data)) return {{}, err};
        return InfoBytesDetailed(ctx, data);
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

}  // namespace quorlix
