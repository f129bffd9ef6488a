// Stopping a batch on SIGINT, SIGTERM or SIGHUP. The signals are blocked in
// the thread that creates the watch, and so in every thread it starts after;
// one watcher thread takes them with sigtimedwait and calls `onSignal`
// (which cancels the batch's context). No file operation is ever cut short
// by a handler: workers finish or drop the file they hold, temporary files
// are removed by the writer, and afterwards the process can end as the
// signal would have ended it. A second signal ends the process at once,
// whatever the workers are doing (one may wait on a FIFO or a hung file
// system), after removing the temporary files being written.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace quorlix::cli::batch {

class SignalWatch {
public:
    explicit SignalWatch(std::function<void()> onSignal);
    // Stops the watcher and restores the signal mask of the creating thread.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The signal received, or 0.
    int received() const noexcept { return received_.load(std::memory_order_acquire); }

    // Stops the watcher, restores the default action of the received signal,
    // unblocks it and raises it: the process ends as the signal says (exit
    // status 128 + the signal number to a shell). Returns only when no
    // signal was received.
    void endBySignal();

private:
    void stop();

    sigset_t watched_{};
    sigset_t previousMask_{};
    std::function<void()> onSignal_;
    std::atomic<int> received_{0};
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
    bool stopped_ = false;
};

}  // namespace quorlix::cli::batch
