// Writing an edit plan into a file: the kept ranges of the input are copied
// by the kernel (copy_file_range; on file systems that share extents nothing
// is copied at all), the rewritten bytes are written from memory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "engine/edit_plan.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix::io {

// Where the input of a plan is: its bytes in memory and, when it is an open
// file holding those same bytes at the same offsets, its descriptor.
struct PlanInput {
    ByteView bytes;
    int fd = -1;
};

// How ranges are copied.
enum class RangeCopy : std::uint8_t {
    Kernel,  // copy_file_range from the input's descriptor, memory where it cannot
    Memory,  // always write from the input's bytes
};

// The input file ended before a range the plan keeps: it was truncated after
// it was opened. What was written is not the plan's output; the caller starts
// again from a fresh read of the input.
extern const Error ErrInputChanged;

// Writes the output of `plan` over `input` into `fd` from offset 0 (the file
// is new and empty; its offset is not used or moved). System-call failures
// are "write <path>: <reason>", `path` naming the file being written.
Error writePlan(int fd, const std::filesystem::path& path, const EditPlan& plan, const PlanInput& input,
                RangeCopy copy = RangeCopy::Kernel);

// Writes a plan whose output has the input's size and keeps every input
// range at its own offset (a movie's: boxes blanked in place) by sharing all
// of the input's extents with `fd` (FICLONE, on file systems that can) and
// writing only the literal and zero pieces over them. Returns false, having
// written nothing, when the plan is not of that shape or the file system
// cannot share extents; `err` then stays empty and the caller writes the
// plan with writePlan.
bool clonePlan(int fd, const std::filesystem::path& path, const EditPlan& plan, const PlanInput& input, Error& err);

}  // namespace quorlix::io
