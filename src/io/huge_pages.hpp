// Advice for large buffers of fresh memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quorlix::io {

// A large buffer is fresh memory that the kernel hands out page by page as
// it is first written, at a cost per page that can exceed copying into it;
// huge pages make that one fault per 2 MiB instead of 512. Call before the
// first write. Only advice: the bytes are the same either way.
inline void adviseHugePages(const void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (size < 4 * huge) return;
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quorlix::io
