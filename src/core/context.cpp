#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/context_clock.hpp"
#include "engine/internal.hpp"

namespace quorlix {

namespace {

std::atomic<ClockSource> clockSource{nullptr};

}  // namespace

Context::Clock::time_point contextNow() noexcept {
    if (ClockSource source = clockSource.load(std::memory_order_acquire)) return source();
    return Context::Clock::now();
}

void setContextClock(ClockSource source) noexcept { clockSource.store(source, std::memory_order_release); }

// The reason a context is done is the first thing that happened to it or to
// an ancestor, a cancellation or a deadline, and it never changes after: a
// child cancelled through its parent stays "canceled" when its own deadline
// passes later.
struct Context::State {
    static constexpr Clock::rep Never = std::numeric_limits<Clock::rep>::max();
    // A walker's context reads the clock at one check in this many and
    // takes the last reading for the others: walkers check at every
    // container, and on some machines reading the clock costs more than
    // walking a small container. Cancellation is seen at every check.
    static constexpr std::uint32_t ClockEvery = 16;

    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;
    // The first cancellation; mutable so that err() can record the moment
    // it first sees a caller's flag set.
    mutable std::atomic<Clock::rep> canceledAt{Never};
    // A flag the caller sets (to nonzero) to cancel, or nullptr.
    const int* flag = nullptr;

    bool sparseClock = false;  // a walker's context: see ClockEvery
    std::atomic<std::uint32_t> checks{0};
    std::atomic<Clock::rep> lastReading{0};

    Clock::rep now() noexcept {
        if (!sparseClock) return contextNow().time_since_epoch().count();
        if (checks.fetch_add(1, std::memory_order_relaxed) % ClockEvery == 0) {
            const Clock::rep reading = contextNow().time_since_epoch().count();
            lastReading.store(reading, std::memory_order_relaxed);
            return reading;
        }
        return lastReading.load(std::memory_order_relaxed);
    }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Error Context::err() const noexcept {
    const Clock::rep now = state_ ? state_->now() : contextNow().time_since_epoch().count();
    Clock::rep first = State::Never;
    Error reason;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (s->flag != nullptr && __atomic_load_n(s->flag, __ATOMIC_RELAXED) != 0) {
            Clock::rep never = State::Never;
            s->canceledAt.compare_exchange_strong(never, now, std::memory_order_acq_rel);
        }
        const Clock::rep canceled = s->canceledAt.load(std::memory_order_acquire);
        if (canceled <= first && canceled != State::Never) {
            first = canceled;
            reason = ErrCanceled;
        }
        if (s->deadline) {
            const Clock::rep at = s->deadline->time_since_epoch().count();
            if (at <= now && at < first) {
                first = at;
                reason = ErrDeadlineExceeded;
            }
        }
    }
    return reason;
}

namespace {

std::pair<Context::CancelFunc, std::shared_ptr<Context::State>> makeChild(const std::shared_ptr<Context::State>& parent) {
    auto child = std::make_shared<Context::State>();
    child->parent = parent;
    std::weak_ptr<Context::State> weak = child;
    Context::CancelFunc cancel = [weak] {
        if (auto s = weak.lock()) {
            Context::Clock::rep never = Context::State::Never;
            s->canceledAt.compare_exchange_strong(never, contextNow().time_since_epoch().count(),
                                                  std::memory_order_acq_rel);
        }
    };
    return {std::move(cancel), std::move(child)};
}

}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
    auto [cancel, child] = makeChild(parent.state_);
    return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
    auto [cancel, child] = makeChild(parent.state_);
    // A context cannot end before it exists: a deadline already past counts
    // from now, so a parent that ended earlier still gives its own reason.
    child->deadline = std::max(deadline, contextNow());
    return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
    // now + timeout saturates: Clock::duration::max() means no deadline in
    // practice, not an overflow into the past.
    const Clock::time_point now = contextNow();
    const Clock::duration room = Clock::time_point::max() - now;
    if (timeout <= Clock::duration::zero()) return WithDeadline(parent, now);
    return WithDeadline(parent, timeout >= room ? Clock::time_point::max() : now + timeout);
}

std::pair<Context, Context::CancelFunc> deadlineContext(const Context& parent) {
    auto [ctx, release] = Context::WithTimeout(parent, WalkerDeadline);
    ctx.state_->sparseClock = true;
    return {std::move(ctx), std::move(release)};
}

Context cancelFlagContext(const Context& parent, const int* flag) {
    auto [release, child] = makeChild(parent.state_);
    child->flag = flag;
    return Context(std::move(child));
}

}  // namespace quorlix
