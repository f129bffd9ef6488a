// The library front: size limit, format dispatch, and the file entry points
// built on the file layer (src/io/).
#include <new>

#include "front.hpp"
#include "internal.hpp"

namespace quorlix {

namespace {

Error inputTooLarge() { return Error::New("input exceeds " + std::to_string(MaxInputBytes) + " bytes"); }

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
        result.error = inputTooLarge();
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

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output) noexcept {
    return CleanFile(ctx, input, output, CleanOptions{});
}

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output, const CleanOptions& options) noexcept {
    try {
        Bytes data;
        unsigned inputMode = 0;
        if (Error err = io::readLimited(input, data, &inputMode)) return {{}, err};

        CleanResult first = Clean(ctx, data, options);
        if (first.error) return {{}, first.error};

        if (io::samePath(input, output) || io::namesInputEntry(input, output))
            return {{}, Error::New("input and output paths must differ")};

        const unsigned mode = io::outputMode(inputMode, io::processUmask());
        if (Error err = io::writeAtomic(output, first.output, mode)) return {{}, err};

        Bytes written;
        if (Error err = io::readWhole(output, written, first.output.size())) return {{}, err};
        if (Error err = verifyCleaned(ctx, written, options)) return {{}, err};
        return {std::move(first.report), Error()};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}


InfoResult InfoFile(const Context& ctx, const std::filesystem::path& input) noexcept {
    try {
        Bytes data;
        if (Error err = io::readLimited(input, data)) return {{}, err};
        return InfoBytes(ctx, data);
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

DetailedInfoResult InfoFileDetailed(const Context& ctx, const std::filesystem::path& input) noexcept {
    try {
        Bytes data;
        if (Error err = io::readLimited(input, data)) return {{}, err};
        return InfoBytesDetailed(ctx, data);
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

}  // namespace quorlix
