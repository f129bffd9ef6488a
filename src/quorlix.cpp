// The library front: size limit, format dispatch, and the file entry points
// built on the file layer (src/io/).
#include <new>

#include "front.hpp"
#include "internal.hpp"

namespace quorlix {

namespace {

Error inputTooLarge() { return Error::New("input exceeds " + std::to_string(MaxInputBytes) + " bytes"); }

Error outOfMemory() { return Error::New("out of memory"); }

// The steps every buffer entry point shares; `walk` picks the walker by format.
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
        if (isJPEG(input)) return walk(0);
        if (isPNG(input)) return walk(1);
        if (isWebP(input)) return walk(2);
        result.error = Error::Detail(ErrUnsupportedImage, "magic bytes not recognized");
    } catch (const std::bad_alloc&) {
        result = Result{};
        result.error = outOfMemory();
    }
    return result;
}

}  // namespace

CleanResult Clean(const Context& ctx, ByteView input) noexcept {
    return dispatch<CleanResult>(ctx, input, [&](int format) {
        switch (format) {
            case 0: return cleanJPEG(ctx, input);
            case 1: return cleanPNG(ctx, input);
            default: return cleanWebP(ctx, input);
        }
    });
}

CleanResult Clean(const Context& ctx, ByteView input, const CleanOptions& options) noexcept {
    (void)options;  // options are not applied yet
    return Clean(ctx, input);
}

InfoResult InfoBytes(const Context& ctx, ByteView input) noexcept {
    return dispatch<InfoResult>(ctx, input, [&](int format) {
        switch (format) {
            case 0: return infoJPEG(ctx, input);
            case 1: return infoPNG(ctx, input);
            default: return infoWebP(ctx, input);
        }
    });
}

DetailedInfoResult InfoBytesDetailed(const Context& ctx, ByteView input) noexcept {
    return dispatch<DetailedInfoResult>(ctx, input, [&](int format) {
        switch (format) {
            case 0: return infoJPEGDetailed(ctx, input);
            case 1: return infoPNGDetailed(ctx, input);
            default: return infoWebPDetailed(ctx, input);
        }
    });
}

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output) noexcept {
    try {
        Bytes data;
        unsigned inputMode = 0;
        if (Error err = io::readLimited(input, data, &inputMode)) return {{}, err};

        CleanResult first = Clean(ctx, data);
        if (first.error) return {{}, first.error};

        if (io::samePath(input, output) || io::namesInputEntry(input, output))
            return {{}, Error::New("input and output paths must differ")};

        const unsigned mode = io::outputMode(inputMode, io::processUmask());
        if (Error err = io::writeAtomic(output, first.output, mode)) return {{}, err};

        Bytes written;
        if (Error err = io::readWhole(output, written, first.output.size())) return {{}, err};
        if (Error err = verifyCleaned(ctx, written)) return {{}, err};
        return {std::move(first.report), Error()};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output, const CleanOptions& options) noexcept {
    (void)options;  // options are not applied yet
    return CleanFile(ctx, input, output);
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
