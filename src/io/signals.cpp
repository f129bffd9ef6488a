// Temporary files removed on SIGINT, SIGTERM and SIGHUP.
//
// Each slot of a fixed table holds the path of one temporary file. Its state
// moves Free -> Claimed (the writer stores the path) -> Live, and back to Free
// when the writer releases it. The handler takes Live slots to Cleaning,
// removes the file and marks them Done; a writer releasing a slot the handler
// holds waits for it to finish, so the path is never freed under the handler.
// Only lock-free atomics, unlink and sigaction run inside the handler.
#include "io/signals.hpp"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "quorlix/signals.hpp"

namespace quorlix {

namespace io {

namespace {

enum SlotState : int { Free, Claimed, Live, Cleaning, Done };

struct Slot {
    std::atomic<int> state{Free};
    std::atomic<const char*> path{nullptr};
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// Room for every temporary file the program can have open at once: a batch
// writing in place runs at most 4 x 1024 files; a file beyond this many is
// still written, but a signal would leave it behind.
constexpr std::size_t SlotCount = 4096;
std::array<Slot, SlotCount> slots;

constexpr std::array<int, 3> CleanupSignals = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void TempFileRegistration::track(const std::string& absolutePath) noexcept {
    release();
    for (std::size_t i = 0; i < SlotCount; ++i) {
        int expected = Free;
        if (!slots[i].state.compare_exchange_strong(expected, Claimed, std::memory_order_acquire)) continue;
        slots[i].path.store(absolutePath.c_str(), std::memory_order_relaxed);
        slots[i].state.store(Live, std::memory_order_release);
        slot_ = static_cast<int>(i);
        return;
    }
}

void TempFileRegistration::release() noexcept {
    if (slot_ < 0) return;
    Slot& slot = slots[static_cast<std::size_t>(slot_)];
    slot_ = -1;
    for (;;) {
        int expected = Live;
        if (slot.state.compare_exchange_strong(expected, Free, std::memory_order_acq_rel)) return;
        if (expected == Done) {
            slot.state.store(Free, std::memory_order_release);
            return;
        }
        // A handler on another thread is removing the file; the process ends
        // as soon as it is done.
        ::sched_yield();
    }
}

}  // namespace io

void RemoveTemporaryFiles() noexcept {
    const int savedErrno = errno;
    for (io::Slot& slot : io::slots) {
        int expected = io::Live;
        if (!slot.state.compare_exchange_strong(expected, io::Cleaning, std::memory_order_acq_rel)) continue;
        ::unlink(slot.path.load(std::memory_order_relaxed));
        slot.state.store(io::Done, std::memory_order_release);
    }
    errno = savedErrno;
}

namespace {

extern "C" void removeTemporaryFilesAndDie(int sig) {
    RemoveTemporaryFiles();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal stays blocked until the handler returns; then the default
    // action ends the process.
    ::raise(sig);
}

}  // namespace

Error InstallSignalCleanup() noexcept {
    struct sigaction action {};
    action.sa_handler = removeTemporaryFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (int sig : io::CleanupSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : io::CleanupSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) return Error::New("sigaction: cannot read the signal action");
        const bool plain = (old.sa_flags & SA_SIGINFO) == 0;
        if (!plain || old.sa_handler != SIG_DFL) continue;  // ignored, or the program's own
        if (::sigaction(sig, &action, nullptr) != 0) return Error::New("sigaction: cannot install the handler");
    }
    return Error();
}

}  // namespace quorlix
