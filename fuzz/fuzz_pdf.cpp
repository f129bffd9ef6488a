// Cleans, inspects and reads the findings of arbitrary bytes behind a PDF
// header. What cleaning accepts it accepts again unchanged with nothing left
// to remove, with and without the thorough mode; inspection and findings
// accept what cleaning accepts or refuse it without crashing. Inputs are cut
// to 256 KiB: qpdf's own walk of a hostile file is what is looked at.
#include <cstdlib>
#include <vector>

#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

namespace {

constexpr std::size_t MaxBytes = std::size_t{256} << 10;

void cleanTwice(const quorlix::Context& ctx, quorlix::ByteView input, const quorlix::CleanOptions& options) {
    quorlix::CleanResult first = quorlix::Clean(ctx, input, options);
    if (first.error) {
        if (!first.output.empty() || !(first.report == quorlix::Report{})) std::abort();
        return;
    }
    if (first.report.OutputBytes != static_cast<std::int64_t>(first.output.size())) std::abort();
    quorlix::CleanResult second = quorlix::Clean(ctx, first.output, options);
    if (second.error || second.output != first.output || !(second.report.Removed == quorlix::Removed{}))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MaxBytes) size = MaxBytes;
    std::vector<std::uint8_t> file{'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'};
    file.insert(file.end(), data, data + size);
    const quorlix::Context ctx = quorlix::Context::Background();
    cleanTwice(ctx, file, {});
    cleanTwice(ctx, file, {.KeepICC = true, .Thorough = true});
    quorlix::InfoResult info = quorlix::InfoBytes(ctx, file);
    if (!info.error && info.info.Format != "pdf") std::abort();
    quorlix::FindingsResult found = quorlix::FindingsBytes(ctx, file);
    if (!found.error && found.findings.Format != "pdf") std::abort();
    return 0;
}
