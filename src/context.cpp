/*
 * Implements cancellation and deadlines as a chain of shared states, each pointing to its parent.
 * Deriving a context adds a state and returns it with a function that cancels it. Nothing is
 * pushed down to children; err() walks up the chain, so cancelling a parent shows in its
 * descendants at their next check.
 */
#include <atomic>
#include <optional>

#include "internal.hpp"

namespace quorlix {

struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;
    std::atomic<bool> canceled{false};
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Error Context::err() const noexcept {
    // A child reports its own cancellation, its own deadline, or the first
    // reason found up the chain of parents.
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        // Cancellation is tested before the deadline, so a state with both reports ErrCanceled.
        if (s->canceled.load(std::memory_order_acquire)) return ErrCanceled;
        if (s->deadline && Clock::now() >= *s->deadline) return ErrDeadlineExceeded;
    }
    return Error();
}

namespace {

std::pair<Context::CancelFunc, std::shared_ptr<Context::State>> makeChild(const std::shared_ptr<Context::State>& parent) {
    auto child = std::make_shared<Context::State>();
    child->parent = parent;
    // The cancel function holds only a weak reference, so keeping it does not keep the state
    // alive, and calling it after the last context is gone does nothing.
    std::weak_ptr<Context::State> weak = child;
    Context::CancelFunc cancel = [weak] {
        if (auto s = weak.lock()) s->canceled.store(true, std::memory_order_release);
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
    child->deadline = deadline;
    return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, Context::CancelFunc> deadlineContext(const Context& parent) {
    return Context::WithTimeout(parent, WalkerDeadline);
}

}  // namespace quorlix
