// The library front: size limit, format dispatch and the in-memory entry
// points. The file entry points (files.cpp) build on it with the file layer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "engine/internal.hpp"

namespace quorlix {

Error outOfMemory() { return Error::New("out of memory"); }

Error internalError(const std::exception& e) {
    // A fault of quorlix's own, which no input should reach: fuzzing builds
    // stop on it, so that it is found; elsewhere the caller gets an error
    // rather than a program ended by an exception through a noexcept call.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    std::fprintf(stderr, "internal error: %s\n", e.what());
    std::abort();
#else
    return Error::New(std::string("internal error: ") + e.what());
#endif
}

namespace {

// The walker's own deadline ended the walk while the caller's context was
// still live: the input is too costly to walk, which the caller's own
// "context deadline exceeded" would not say. Still ErrDeadlineExceeded.
Error walkerDeadlineExceeded() {
    return Error::Wrap("the input took longer than the " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(WalkerDeadline).count()) +
                           " s walker limit (context deadline exceeded)",
                       ErrDeadlineExceeded);
}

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
    const bool tooLarge = input.size() > static_cast<std::uint64_t>(MaxInputBytes);
    try {
        Error refusal;
        const ImageFormat* format = recogniseFormat(input, refusal);
        // Only the formats whose walkers read a bounded part of the input
        // take more than the limit.
        if (tooLarge && (format == nullptr || !format->anySize)) {
            result.error = inputTooLarge();
            return result;
        }
        if (format != nullptr) {
            result = walk(*format);
            if (result.error == ErrDeadlineExceeded && !ctx.err()) result.error = walkerDeadlineExceeded();
            return result;
        }
        result.error = std::move(refusal);
    } catch (const std::bad_alloc&) {
        result = Result{};
        result.error = outOfMemory();
    } catch (const std::exception& e) {
        result = Result{};
        result.error = internalError(e);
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
    return dispatch<CleanResult>(ctx, input, [&](const ImageFormat& format) {
        CleanPlan plan = format.plan(ctx, input, options);
        if (Error err = addLeftovers(ctx, input, options, plan)) return CleanResult{{}, {}, err};
        return materialize(std::move(plan), input);
    });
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

CleanIntoResult CleanInto(const Context& ctx, ByteView input, std::span<std::uint8_t> output,
                          const CleanOptions& options) noexcept {
    CleanIntoResult result;
    // Overlapping buffers would have the output overwrite input bytes the
    // plan still has to copy.
    const auto in = reinterpret_cast<std::uintptr_t>(input.data());
    const auto out = reinterpret_cast<std::uintptr_t>(output.data());
    if (!input.empty() && !output.empty() && in < out + output.size() && out < in + input.size()) {
        result.error = Error::New("output buffer overlaps the input");
        return result;
    }
    // A walker that can write as it plans reads its input once.
    CleanPlan plan = dispatch<CleanPlan>(ctx, input, [&](const ImageFormat& format) {
        CleanPlan planned = format.planInto != nullptr ? format.planInto(ctx, input, options, output)
                                                       : format.plan(ctx, input, options);
        if (Error err = addLeftovers(ctx, input, options, planned)) return CleanPlan{{}, {}, err};
        return planned;
    });
    if (plan.error) {
        result.error = std::move(plan.error);
        return result;
    }
    const std::size_t size = plan.plan.outputSize();
    if (size > output.size()) {
        result.size = size;
        result.error = ErrOutputTooSmall;
        return result;
    }
    if (!plan.plan.writtenThrough()) plan.plan.materializeInto(input, output.first(size));
    result.size = size;
    result.report = std::move(plan.report);
    return result;
}

}  // namespace quorlix
