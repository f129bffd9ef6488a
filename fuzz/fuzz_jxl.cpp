// Cleans and inspects arbitrary bytes behind a JPEG XL signature box. What
// cleaning accepts it accepts again unchanged with nothing left to remove,
// with and without the thorough mode; inspection agrees with cleaning on the
// count of boxes.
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
    if (first.output.size() > input.size() ||
        first.report.OutputBytes != static_cast<std::int64_t>(first.output.size()))
        std::abort();
    quorlix::CleanResult second = quorlix::Clean(ctx, first.output, options);
    if (second.error || second.output != first.output || !(second.report.Removed == quorlix::Removed{}))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    file.insert(file.end(), data, data + size);
    const quorlix::Context ctx = quorlix::Context::Background();
    cleanTwice(ctx, file, {});
    cleanTwice(ctx, file, {.KeepOrientation = true, .Thorough = true});
    quorlix::CleanResult clean = quorlix::Clean(ctx, file);
    quorlix::InfoResult info = quorlix::InfoBytes(ctx, file);
    if (static_cast<bool>(clean.error) != static_cast<bool>(info.error)) std::abort();
    if (!info.error && info.info.MetadataItems != clean.report.Removed.MetadataItems) std::abort();
    (void)quorlix::InfoBytesDetailed(ctx, file);
    return 0;
}
