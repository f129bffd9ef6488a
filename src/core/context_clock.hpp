// The clock that contexts read for deadlines. Tests put a clock of their own
// in its place to see a deadline pass without waiting for it.
#pragma once

#include "quorlix/quorlix.hpp"

namespace quorlix {

using ClockSource = Context::Clock::time_point (*)() noexcept;

// The current time as contexts see it.
Context::Clock::time_point contextNow() noexcept;

// Makes contexts read `source` instead of the steady clock (nullptr puts the
// steady clock back). Safe to call while other threads read the clock.
void setContextClock(ClockSource source) noexcept;

}  // namespace quorlix
