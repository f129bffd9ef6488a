// Cleans arbitrary bytes. Whatever cleaning accepts, it must accept again as
// it stands, unchanged and with nothing left to remove: the verification pass
// of CleanFile relies on that.
#include <cstdio>
#include <cstdlib>

#include "quorlix/quorlix.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorlix::Context ctx = quorlix::Context::Background();
    quorlix::ByteView input(data, size);
    quorlix::CleanResult first = quorlix::Clean(ctx, input);
    if (first.error) {
        if (!first.output.empty() || !(first.report == quorlix::Report{})) std::abort();
        return 0;
    }
    if (first.output.size() > size || first.report.InputBytes != static_cast<std::int64_t>(size) ||
        first.report.OutputBytes != static_cast<std::int64_t>(first.output.size()))
        std::abort();
    quorlix::CleanResult second = quorlix::Clean(ctx, first.output);
    if (second.error) {
        std::fprintf(stderr, "second pass failed: %s\n", second.error.message().c_str());
        std::abort();
    }
    if (second.output != first.output || !(second.report.Removed == quorlix::Removed{})) std::abort();
    return 0;
}
