// Stopping a batch on SIGINT, SIGTERM or SIGHUP; see signals.hpp.
#include "signals.hpp"

#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "quorlix/signals.hpp"

namespace quorlix::cli::batch {

namespace {

// How often the watcher looks whether the batch is over.
constexpr long pollNanoseconds = 20'000'000;

// A signal the process was started with ignored (nohup, a shell's background
// job) stays ignored: it is not watched.
bool ignored(int signo) {
    struct sigaction current {};
    return ::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Ends the process at once by `signo` from the watcher thread, removing the
// temporary files being written first: the workers are not waited for.
[[noreturn]] void endNow(int signo) {
    RemoveTemporaryFiles();
    ::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    std::_Exit(128 + signo);
}

}  // namespace

SignalWatch::SignalWatch(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    sigemptyset(&watched_);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        if (!ignored(signo)) sigaddset(&watched_, signo);
    ::pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
    try {
        watcher_ = std::thread([this] {
            const timespec wait{0, pollNanoseconds};
            while (!stopping_.load(std::memory_order_acquire)) {
                int signo = ::sigtimedwait(&watched_, nullptr, &wait);
                if (signo <= 0) continue;  // timeout or interruption
                int none = 0;
                if (received_.compare_exchange_strong(none, signo, std::memory_order_acq_rel))
                    onSignal_();
                else
                    endNow(signo);  // a second signal: the user means it
            }
        });
    } catch (const std::system_error&) {
        // No thread to take the signals: they are left to their handlers
        // (the temporary files are still removed) rather than held forever.
        ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        stopped_ = true;
    }
}

SignalWatch::~SignalWatch() { stop(); }

void SignalWatch::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_release);
    if (watcher_.joinable()) watcher_.join();
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void SignalWatch::endBySignal() {
    const int signo = received();
    if (signo == 0) {
        stop();
        return;
    }
    stop();
    ::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
}

}  // namespace quorlix::cli::batch
