// Writing an edit plan into a file; see plan_writer.hpp.
#include "io/plan_writer.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "io/system_calls.hpp"
#include "report/quote.hpp"

namespace quorlix::io {

const Error ErrInputChanged = Error::New("input file changed while it was being cleaned");

namespace {

// Ranges shorter than this go out with the written pieces around them: one
// system call for a few bytes costs more than copying them.
constexpr std::size_t KernelCopyMin = std::size_t{64} << 10;

// One write call takes at most this much (Linux caps a transfer just below
// 2 GiB).
constexpr std::size_t MaxTransfer = std::size_t{1} << 30;

// Large ranges are copied in steps of this size, each handed to the disk as
// soon as it is in the file.
constexpr std::size_t WritebackStep = std::size_t{8} << 20;

constexpr std::uint8_t zeroBlock[std::size_t{64} << 10] = {};

Error writeFailed(const std::filesystem::path& path, int errnum) {
    std::string after = ": ";
    after += std::strerror(errnum);
    const Error named = namedError("write ", path.string(), after);
    return Error::System(named.message(), errnum, path.string(), named.plainMessage());
}

// Gathers pieces written from memory into positioned vector writes.
class Gather {
public:
    Gather(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}

    void add(const std::uint8_t* data, std::size_t size, bool fromInput) {
        while (size > 0) {
            const std::size_t n = std::min(size, MaxTransfer);
            iov_.push_back({const_cast<std::uint8_t*>(data), n});
            fromInput_ |= fromInput;
            pending_ += n;
            data += n;
            size -= n;
        }
    }

    bool full() const noexcept { return iov_.size() >= IOV_MAX || pending_ >= MaxTransfer; }

    // Writes what was gathered at `at` and advances `at` past it.
    Error flush(off_t& at) {
        std::size_t first = 0;
        while (first < iov_.size()) {
            const int count = static_cast<int>(std::min<std::size_t>(iov_.size() - first, IOV_MAX));
            ssize_t n = systemCalls().pwritev(fd_, iov_.data() + first, count, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Only the input's bytes can fault: a mapped input that lost
                // its tail.
                if (errno == EFAULT && fromInput_) return reset(ErrInputChanged);
                return reset(writeFailed(path_, errno));
            }
            // A regular file reports a full disk as ENOSPC, never as 0 bytes
            // written; a 0 would loop forever, so it counts as that.
            if (n == 0) return reset(writeFailed(path_, ENOSPC));
            at += n;
            auto done = static_cast<std::size_t>(n);
            while (first < iov_.size() && done >= iov_[first].iov_len) done -= iov_[first++].iov_len;
            if (done > 0) {
                iov_[first].iov_base = static_cast<std::uint8_t*>(iov_[first].iov_base) + done;
                iov_[first].iov_len -= done;
            }
        }
        return reset(Error());
    }

private:
    Error reset(Error err) {
        iov_.clear();
        pending_ = 0;
        fromInput_ = false;
        return err;
    }

    int fd_;
    const std::filesystem::path& path_;
    std::vector<iovec> iov_;
    std::size_t pending_ = 0;
    bool fromInput_ = false;
};

// Copies input bytes [from, from + length) to output offset `at` in the
// kernel. Returns how many bytes it copied; stops early, without an error,
// where the kernel cannot or will not copy (another file system, no support,
// the input ended), leaving the rest to the memory path, which either
// writes it or reports why it cannot.
std::size_t copyInKernel(int in, int out, std::size_t from, std::size_t length, off_t at) {
    auto inOff = static_cast<off_t>(from);
    off_t outOff = at;
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, std::min(length - done, WritebackStep), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The disk may start on what is copied while the rest is: the flush
        // that follows the writing then has less left to wait for.
        ::sync_file_range(out, outOff - n, n, SYNC_FILE_RANGE_WRITE);
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

Error writePlan(int fd, const std::filesystem::path& path, const EditPlan& plan, const PlanInput& input,
                RangeCopy copy) {
    bool kernel = copy == RangeCopy::Kernel && input.fd >= 0;
    const ByteView literals = plan.literals();
    Gather gather(fd, path);
    off_t at = 0;

    for (const EditPlan::Piece& piece : plan.pieces()) {
        switch (piece.kind) {
            case EditPlan::PieceKind::Range: {
                if (piece.offset > input.bytes.size() || piece.length > input.bytes.size() - piece.offset)
                    return ErrInputChanged;
                std::size_t done = 0;
                if (kernel && piece.length >= KernelCopyMin) {
                    if (Error err = gather.flush(at)) return err;
                    done = copyInKernel(input.fd, fd, piece.offset, piece.length, at);
                    at += static_cast<off_t>(done);
                    // The kernel stopped short: the memory path takes over
                    // for this range and the rest.
                    if (done < piece.length) kernel = false;
                }
                gather.add(input.bytes.data() + piece.offset + done, piece.length - done, true);
                break;
            }
            case EditPlan::PieceKind::Literal:
                gather.add(literals.data() + piece.offset, piece.length, false);
                break;
            case EditPlan::PieceKind::Zeros:
                for (std::size_t left = piece.length; left > 0;) {
                    const std::size_t n = std::min(left, sizeof zeroBlock);
                    gather.add(zeroBlock, n, false);
                    left -= n;
                    if (gather.full())
                        if (Error err = gather.flush(at)) return err;
                }
                break;
        }
        if (gather.full())
            if (Error err = gather.flush(at)) return err;
    }
    return gather.flush(at);
}

bool clonePlan(int fd, const std::filesystem::path& path, const EditPlan& plan, const PlanInput& input, Error& err) {
    err = Error();
    if (input.fd < 0 || plan.outputSize() != input.bytes.size()) return false;
    std::size_t at = 0;
    for (const EditPlan::Piece& piece : plan.pieces()) {
        if (piece.kind == EditPlan::PieceKind::Range && piece.offset != at) return false;
        at += piece.length;
    }
    if (::ioctl(fd, FICLONE, input.fd) != 0) return false;
    // The clone holds the input as it is now; a file that changed size since
    // it was read is not the one planned.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != input.bytes.size()) {
        err = ErrInputChanged;
        return true;
    }
    const ByteView literals = plan.literals();
    Gather gather(fd, path);
    at = 0;
    for (const EditPlan::Piece& piece : plan.pieces()) {
        if (piece.kind != EditPlan::PieceKind::Range) {
            auto where = static_cast<off_t>(at);
            if (piece.kind == EditPlan::PieceKind::Literal) {
                gather.add(literals.data() + piece.offset, piece.length, false);
            } else {
                for (std::size_t left = piece.length; left > 0;) {
                    const std::size_t n = std::min(left, sizeof zeroBlock);
                    gather.add(zeroBlock, n, false);
                    left -= n;
                }
            }
            if ((err = gather.flush(where))) return true;
        }
        at += piece.length;
    }
    return true;
}

}  // namespace quorlix::io
