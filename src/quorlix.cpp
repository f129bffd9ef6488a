// The library front: size limit, format dispatch, and the file entry points
// built on the file layer (src/io/).
#include <new>
#include <string>

#include "front.hpp"
#include "internal.hpp"
#ifndef QUORLIX_NO_FILE_LAYER
#include "io/input_file.hpp"
#include "io/plan_writer.hpp"
#include "io/verify_written.hpp"
#endif

namespace quorlix {

#ifdef QUORLIX_NO_FILE_LAYER
// A build without the file layer (WebAssembly) still refuses oversized buffers
// with the message the file layer gives.
Error io::inputTooLarge() { return Error::New("input exceeds " + std::to_string(MaxInputBytes) + " bytes"); }
#endif

namespace {


Error outOfMemory() { return Error::New("out of memory"); }

// The steps every buffer entry point shares; `walk` runs the walker of the
// format the registry recognises.
template <class Result, class Walk>
Result dispatch(const Context& ctx, ByteView input, Walk walk) noexcept {
    Result result{};
    if (Error err = ctx.err()) {
        result.error = err;
        return result;
    }
    if (input.empty()) {
        result.error = malformed("empty input");
        return result;
    }
    if (input.size() > static_cast<std::uint64_t>(MaxInputBytes)) {
        result.error = io::inputTooLarge();
        return result;
    }
    try {
        Error refusal;
        if (const ImageFormat* format = recogniseFormat(input, refusal)) return walk(*format);
        result.error = std::move(refusal);
    } catch (const std::bad_alloc&) {
        result = Result{};
        result.error = outOfMemory();
    }
    return result;
}

}  // namespace

CleanResult materialize(CleanPlan plan, ByteView input) {
    if (plan.error) return {{}, {}, std::move(plan.error)};
    return {plan.plan.materialize(input), std::move(plan.report), Error()};
}

CleanResult Clean(const Context& ctx, ByteView input) noexcept { return Clean(ctx, input, CleanOptions{}); }

CleanResult Clean(const Context& ctx, ByteView input, const CleanOptions& options) noexcept {
    return dispatch<CleanResult>(
        ctx, input, [&](const ImageFormat& format) { return materialize(format.plan(ctx, input, options), input); });
}

CleanPlan planClean(const Context& ctx, ByteView input, const CleanOptions& options) noexcept {
    return dispatch<CleanPlan>(ctx, input,
                               [&](const ImageFormat& format) { return format.plan(ctx, input, options); });
}

InfoResult InfoBytes(const Context& ctx, ByteView input) noexcept {
    return dispatch<InfoResult>(ctx, input, [&](const ImageFormat& format) { return format.info(ctx, input); });
}

DetailedInfoResult InfoBytesDetailed(const Context& ctx, ByteView input) noexcept {
    return dispatch<DetailedInfoResult>(ctx, input,
                                        [&](const ImageFormat& format) { return format.detailed(ctx, input); });
}

#ifndef QUORLIX_NO_FILE_LAYER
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

#endif  // QUORLIX_NO_FILE_LAYER

}  // namespace quorlix
