// The file entry points, built on the in-memory front and the file layer
// (src/io/).
#include <new>

#include "io/files.hpp"
#include "io/input_file.hpp"
#include "io/plan_writer.hpp"
#include "io/verify_written.hpp"
#include "internal.hpp"

namespace quorlix {

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output) noexcept {
    return CleanFile(ctx, input, output, CleanOptions{});
}

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output, const CleanOptions& options) noexcept {
    try {
        // The input is loaded once; the plan of its output is written
        // straight into the temporary file. A mapped input that another
        // process cuts short is loaded again by reading it.
        for (io::InputFile::Load load : {io::PreferredLoad, io::InputFile::Load::Read}) {
            io::InputFile in;
            unsigned inputMode = 0;
            if (Error err = io::InputFile::open(input, in, load, &inputMode)) return {{}, err};

            CleanPlan first = planClean(ctx, in.bytes(), options);
            if (in.truncated()) continue;
            if (first.error) return {{}, first.error};

            if (io::samePath(input, output) || io::namesInputEntry(input, output))
                return {{}, Error::New("input and output paths must differ")};

            const unsigned mode = io::outputMode(inputMode, io::processUmask());
            Error err = io::writeAtomicWith(
                output, mode,
                [&](int fd, const std::filesystem::path& temp) {
                    Error w = io::writePlan(fd, temp, first.plan, io::PlanInput{in.bytes(), in.fd()});
                    return !w && in.truncated() ? io::ErrInputChanged : w;
                },
                // The written file is checked while it goes to the disk; it
                // takes the input's place in memory. Its verdict comes once
                // it has replaced the output.
                [&](const std::filesystem::path& temp) {
                    return io::verifyWritten(ctx, temp, options, in, load, &output);
                });
            // Only writing the plan finds the input changed.
            if (err.is(io::ErrInputChanged) && load != io::InputFile::Load::Read) continue;
            if (err) return {{}, err};
            return {std::move(first.report), Error()};
        }
        return {{}, io::ErrInputChanged};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

namespace {

// Inspection of a file: loaded once, and read again if a mapped input is cut
// short meanwhile.
template <class Result, class Inspect>
Result inspectFile(const std::filesystem::path& input, Inspect inspect) noexcept {
    try {
        for (io::InputFile::Load load : {io::PreferredLoad, io::InputFile::Load::Read}) {
            io::InputFile in;
            if (Error err = io::InputFile::open(input, in, load)) return {{}, err};
            Result r = inspect(in.bytes());
            if (!in.truncated()) return r;
        }
        return {{}, io::ErrInputChanged};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

}  // namespace

InfoResult InfoFile(const Context& ctx, const std::filesystem::path& input) noexcept {
    return inspectFile<InfoResult>(input, [&](ByteView bytes) { return InfoBytes(ctx, bytes); });
}

DetailedInfoResult InfoFileDetailed(const Context& ctx, const std::filesystem::path& input) noexcept {
    return inspectFile<DetailedInfoResult>(input, [&](ByteView bytes) { return InfoBytesDetailed(ctx, bytes); });
}

}  // namespace quorlix
