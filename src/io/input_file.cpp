// Input files held once: mapped, or read into a buffer that is not cleared.
#include "io/input_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "io/files.hpp"
#include "io/huge_pages.hpp"

#include "io/system_calls.hpp"

namespace quorlix::io {

namespace {

constexpr std::size_t Limit = static_cast<std::size_t>(MaxInputBytes);

// ---- mappings guarded against truncation ----------------------------------------
//
// A fixed table of the live mappings, read by the SIGBUS handler without
// locks. A slot is claimed through `used`; `begin` is set last and cleared
// first, so the handler sees either nothing or a whole range.

struct Slot {
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> truncated{false};
};

constexpr int SlotCount = 64;
Slot slots[SlotCount];

struct sigaction previousBus;
std::uintptr_t pageMask = 0;

// Hands a signal that is not about one of our mappings to whatever handled
// it before us; with no such handler, the default action ends the process
// as it would have without us.
void forwardBus(int sig, siginfo_t* info, void* context) {
    if ((previousBus.sa_flags & SA_SIGINFO) != 0) {
        if (previousBus.sa_sigaction != nullptr) previousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (previousBus.sa_handler == SIG_IGN) return;
    if (previousBus.sa_handler == SIG_DFL) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);  // delivered when this handler returns
        return;
    }
    previousBus.sa_handler(sig);
}

// For a fault inside a registered mapping: zero pages from the faulting page
// to the end of the mapping (mmap is a plain system call on Linux, safe to
// make here), the truncation noted, and the read retried on return.
void onBus(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || addr < begin) continue;
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (addr >= end || slot.begin.load(std::memory_order_acquire) != begin) continue;
        const std::uintptr_t page = addr & pageMask;
        void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            slot.truncated.store(true, std::memory_order_release);
            errno = savedErrno;
            return;
        }
    }
    errno = savedErrno;
    forwardBus(sig, info, context);
}

bool installBusHandler() {
    pageMask = ~(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previousBus) == 0;
}

bool busHandlerInstalled() {
    static const bool installed = installBusHandler();
    return installed;
}

int claimSlot() {
    if (!busHandlerInstalled()) return -1;
    for (int i = 0; i < SlotCount; ++i) {
        bool expected = false;
        if (slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return i;
    }
    return -1;
}

void publishSlot(int i, const void* data, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    slots[i].truncated.store(false, std::memory_order_relaxed);
    slots[i].end.store(begin + size, std::memory_order_release);
    slots[i].begin.store(begin, std::memory_order_release);
}

void freeSlot(int i) {
    slots[i].begin.store(0, std::memory_order_release);
    slots[i].end.store(0, std::memory_order_release);
    slots[i].truncated.store(false, std::memory_order_relaxed);
    slots[i].used.store(false, std::memory_order_release);
}

// ---- reading ---------------------------------------------------------------------

// A regular file at least this large is read in two halves at once, one on a
// thread of its own: reading into new memory is mostly the kernel clearing
// and filling pages, which two processors do in about half the time.
constexpr std::size_t ParallelReadMin = std::size_t{16} << 20;

// Reads [from, to) of `fd` into `buffer` at the same offsets, carrying on
// after short reads and EINTR; `got` is what came in before the end of the
// file.
Error readRange(int fd, const std::filesystem::path& path, std::uint8_t* buffer, std::size_t from, std::size_t to,
                std::size_t& got) {
    got = 0;
    while (from + got < to) {
        ssize_t n = systemCalls().pread(fd, buffer + from + got, to - from - got, static_cast<off_t>(from + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("read", path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return Error();
}

// Reads the first `size` bytes of a regular file in two halves at once and
// leaves the file offset after them. False when that could not be done (no
// thread, a file that is now shorter): the caller then reads from the start.
bool readHalvesAtOnce(int fd, const std::filesystem::path& path, std::uint8_t* buffer, std::size_t size,
                      Error& err) {
    const std::size_t half = size / 2;
    std::size_t headGot = 0, tailGot = 0;
    Error tailErr;
    std::thread tail;
    try {
        tail = std::thread([&] { tailErr = readRange(fd, path, buffer, half, size, tailGot); });
    } catch (const std::system_error&) {
        return false;
    }
    Error headErr = readRange(fd, path, buffer, 0, half, headGot);
    tail.join();
    err = headErr ? std::move(headErr) : std::move(tailErr);
    if (err) return true;
    return headGot == half && tailGot == size - half &&
           ::lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size);
}

// Reads what is left of `fd` into `buffer` (of `capacity` bytes, reused when
// it holds the expected size, else replaced), growing it as needed and never
// clearing it, and stopping with the size error once more than the limit
// came in. On an error the buffer is kept for reuse, its content undefined.
Error readAll(int fd, const std::filesystem::path& path, std::uint64_t sizeHint, bool regular, std::uint8_t*& buffer,
              std::size_t& capacity, std::size_t& size) {
    // One byte past the expected size, so a file that grew is noticed.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeHint, Limit)) + 1;
    if (buffer == nullptr || capacity < wanted) {
        std::free(buffer);
        buffer = static_cast<std::uint8_t*>(std::malloc(wanted));
        capacity = buffer == nullptr ? 0 : wanted;
        if (buffer == nullptr) throw std::bad_alloc();
        adviseHugePages(buffer, capacity);
    }
    std::size_t len = 0;
    if (regular && sizeHint >= ParallelReadMin && sizeHint < wanted) {
        Error err;
        if (readHalvesAtOnce(fd, path, buffer, static_cast<std::size_t>(sizeHint), err)) {
            if (err) return err;
            len = static_cast<std::size_t>(sizeHint);
        } else if (::lseek(fd, 0, SEEK_SET) != 0) {
            return systemError("read", path, errno);
        }
    }
    // Whatever is left, and anything a file has grown by since its size was
    // taken, is read in order.
    for (;;) {
        if (len == capacity) {
            const std::size_t grown = std::min(capacity + (std::size_t{1} << 20), Limit + 1);
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(buffer, grown));
            if (bigger == nullptr) throw std::bad_alloc();
            buffer = bigger;
            adviseHugePages(buffer + len, grown - len);
            capacity = grown;
        }
        ssize_t n = systemCalls().read(fd, buffer + len, capacity - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("read", path, errno);
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
        if (len > Limit) return inputTooLarge();
    }
    size = len;
    return Error();
}

}  // namespace

void InputFile::FreeBuffer::operator()(std::uint8_t* p) const noexcept { std::free(p); }

InputFile::~InputFile() { release(); }

InputFile::InputFile(InputFile&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      fd_(other.fd_),
      slot_(other.slot_),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_) {
    other.capacity_ = 0;
    other.data_ = nullptr;
    other.size_ = 0;
    other.fd_ = -1;
    other.slot_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
        slot_ = std::exchange(other.slot_, -1);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

bool InputFile::truncated() const noexcept {
    return slot_ >= 0 && slots[slot_].truncated.load(std::memory_order_acquire);
}

void InputFile::release() noexcept {
    close();
    buffer_.reset();
    capacity_ = 0;
}

void InputFile::close() noexcept {
    if (slot_ >= 0) {
        // Unregistered before it goes, so the handler never zero-fills an
        // address range that may be reused.
        slots[slot_].begin.store(0, std::memory_order_release);
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
        freeSlot(slot_);
        slot_ = -1;
    }
    data_ = nullptr;
    size_ = 0;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Error InputFile::open(const std::filesystem::path& path, InputFile& out, Load load, unsigned* mode) {
    return InputFile::load(path, path, out, load, true, mode);
}

Error InputFile::openWritten(const std::filesystem::path& path, InputFile& out, Load load,
                             const std::filesystem::path* shownAs) {
    return InputFile::load(path, shownAs != nullptr ? *shownAs : path, out, load, false, nullptr);
}

Error InputFile::load(const std::filesystem::path& path, const std::filesystem::path& shown, InputFile& out, Load load,
                      bool statFirst, unsigned* mode) {
    out.close();
    std::uint64_t sizeHint = 0;
    if (statFirst) {
        struct stat st {};
        if (systemCalls().stat(path.c_str(), &st) != 0) return systemError("stat", shown, errno);
        if (st.st_size > MaxInputBytes && !(load == Load::MapLarge && S_ISREG(st.st_mode))) return inputTooLarge();
        if (mode != nullptr) *mode = static_cast<unsigned>(st.st_mode & 07777);
        sizeHint = static_cast<std::uint64_t>(st.st_size);
    }

    const int fd = systemCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return systemError("open", shown, errno);

    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (known && st.st_size > 0) sizeHint = static_cast<std::uint64_t>(st.st_size);
    // Only a regular file has a size that says what reading it gives;
    // devices, pipes and /proc files (size 0) are read.
    if (load != Load::Read && known && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (st.st_size > MaxInputBytes && load != Load::MapLarge) {
            ::close(fd);
            return inputTooLarge();
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        const int slot = claimSlot();
        if (slot >= 0) {
            void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                publishSlot(slot, p, size);
                out.data_ = static_cast<const std::uint8_t*>(p);
                out.size_ = size;
                out.fd_ = fd;
                out.slot_ = slot;
                return Error();
            }
            freeSlot(slot);
        }
    }

    std::uint8_t* buffer = out.buffer_.release();
    std::size_t size = 0;
    Error err;
    try {
        err = readAll(fd, shown, sizeHint, known && S_ISREG(st.st_mode), buffer, out.capacity_, size);
    } catch (...) {
        out.buffer_.reset(buffer);
        out.capacity_ = buffer == nullptr ? 0 : out.capacity_;
        systemCalls().close(fd);
        throw;
    }
    out.buffer_.reset(buffer);
    systemCalls().close(fd);
    if (err) return err;
    out.data_ = buffer;
    out.size_ = size;
    return Error();
}

}  // namespace quorlix::io
