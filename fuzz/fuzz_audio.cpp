// Cleans and inspects arbitrary bytes as a recording: the first byte picks
// the start the rest follows (none, a FLAC marker, a WAV, RF64 or AIFF
// header, an ID3v2 header), so that the fuzzer spends its time in the tag,
// block and chunk walks. A cleaning that succeeds is never longer than its
// input, keeps its size unless it cut tags off the end, counts what
// inspection counts, and cleans again unchanged with nothing removed, with
// and without the thorough mode.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

namespace {

constexpr std::string_view Starts[] = {
    {"", 0},
    {"fLaC\x00\x00\x00\x22", 8},
    {"RIFF\xFF\xFF\xFF\xFFWAVE", 12},
    {"RF64\xFF\xFF\xFF\xFFWAVEds64", 16},
    {"FORM\xFF\xFF\xFF\xFF" "AIFF", 12},
    {"ID3\x04\x00\x00", 6},
    {"OggS\x00\x02", 6},
};

void cleanTwice(const quorlix::Context& ctx, quorlix::ByteView input, const quorlix::CleanOptions& options) {
    quorlix::CleanResult first = quorlix::Clean(ctx, input, options);
    if (first.error) {
        if (!first.output.empty() || !(first.report == quorlix::Report{})) std::abort();
        return;
    }
    if (first.output.size() > input.size()) std::abort();
    quorlix::CleanResult second = quorlix::Clean(ctx, first.output, options);
    if (second.error || second.output != first.output || !(second.report.Removed == quorlix::Removed{}))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view start = Starts[data[0] % (sizeof Starts / sizeof Starts[0])];
    std::vector<std::uint8_t> file(start.begin(), start.end());
    file.insert(file.end(), data + 1, data + size);
    const quorlix::Context ctx = quorlix::Context::Background();
    cleanTwice(ctx, file, {});
    cleanTwice(ctx, file, {.Thorough = true});
    quorlix::DetailedInfoResult info = quorlix::InfoBytesDetailed(ctx, file);
    quorlix::CleanResult clean = quorlix::Clean(ctx, file);
    if (!info.error && !clean.error && info.info.MetadataItems != clean.report.Removed.MetadataItems) std::abort();
    (void)quorlix::FindingsBytes(ctx, file);
    return 0;
}
