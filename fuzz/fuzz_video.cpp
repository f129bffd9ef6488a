// Cleans and inspects arbitrary bytes behind a fixed MP4 `ftyp` box, so the
// fuzzer spends its time in the movie walk, the sample tables and the plan.
// Cleaning keeps the size of the file, counts what inspection counts, and
// what it accepts it accepts again unchanged with nothing left to remove,
// with and without the thorough mode.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace {

constexpr std::uint8_t Ftyp[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                 'i', 's', 'o', 'm', 'm', 'p', '4', '1'};

void cleanTwice(const quorlix::Context& ctx, quorlix::ByteView input, const quorlix::CleanOptions& options) {
    quorlix::CleanResult first = quorlix::Clean(ctx, input, options);
    if (first.error) {
        if (!first.output.empty() || !(first.report == quorlix::Report{})) std::abort();
        return;
    }
    if (first.output.size() != input.size() || first.report.Kept.has_value() != options.any()) std::abort();
    if (first.report.Format != "mp4") std::abort();
    quorlix::CleanResult second = quorlix::Clean(ctx, first.output, options);
    if (second.error || second.output != first.output || !(second.report.Removed == quorlix::Removed{}))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file(Ftyp, Ftyp + sizeof Ftyp);
    file.insert(file.end(), data, data + size);
    const quorlix::Context ctx = quorlix::Context::Background();
    cleanTwice(ctx, file, {});
    cleanTwice(ctx, file, {.Thorough = true});
    quorlix::DetailedInfoResult info = quorlix::InfoBytesDetailed(ctx, file);
    if (!info.error && info.info.Format != "mp4") std::abort();
    // What inspection counts is what cleaning removes, when both accept the file.
    quorlix::CleanResult clean = quorlix::Clean(ctx, file);
    if (!info.error && !clean.error && info.info.MetadataItems != clean.report.Removed.MetadataItems) std::abort();
    return 0;
}
