// Cleans and inspects arbitrary bytes as a TIFF file (the first byte picks
// the byte order and classic or BigTIFF). Cleaning keeps the size; what it
// accepts it accepts again unchanged with nothing left to remove, with and
// without the options; inspection agrees with cleaning on the count of
// entries.
#include <cstdlib>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace {

void cleanTwice(const quorlix::Context& ctx, quorlix::ByteView input, const quorlix::CleanOptions& options) {
    quorlix::CleanResult first = quorlix::Clean(ctx, input, options);
    if (first.error) {
        if (!first.output.empty() || !(first.report == quorlix::Report{})) std::abort();
        return;
    }
    if (first.output.size() != input.size() ||
        first.report.OutputBytes != static_cast<std::int64_t>(first.output.size()))
        std::abort();
    quorlix::CleanResult second = quorlix::Clean(ctx, first.output, options);
    if (second.error || second.output != first.output || !(second.report.Removed == quorlix::Removed{}))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool little = (data[0] & 1) != 0, big = (data[0] & 2) != 0;
    std::vector<std::uint8_t> file;
    if (little)
        file = {'I', 'I', big ? std::uint8_t{43} : std::uint8_t{42}, 0};
    else
        file = {'M', 'M', 0, big ? std::uint8_t{43} : std::uint8_t{42}};
    file.insert(file.end(), data + 1, data + size);
    const quorlix::Context ctx = quorlix::Context::Background();
    cleanTwice(ctx, file, {});
    cleanTwice(ctx, file, {.KeepOrientation = true, .KeepICC = true});
    cleanTwice(ctx, file, {.Thorough = true});
    quorlix::CleanResult clean = quorlix::Clean(ctx, file);
    quorlix::InfoResult info = quorlix::InfoBytes(ctx, file);
    if (static_cast<bool>(clean.error) != static_cast<bool>(info.error)) std::abort();
    if (!info.error && info.info.MetadataItems != clean.report.Removed.MetadataItems) std::abort();
    (void)quorlix::InfoBytesDetailed(ctx, file);
    return 0;
}
