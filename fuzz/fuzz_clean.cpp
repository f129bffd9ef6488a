// Cleans arbitrary bytes and checks what a successful clean promises:
//  - the output is the input with whole containers left out (and the few
//    bytes a format rewrites), so it never grows and is never cut short (a
//    document, written anew, may grow);
//  - cleaning it again succeeds and gives it back unchanged with nothing
//    removed, which the verification pass of CleanFile relies on;
//  - inspecting it finds none of the kinds the clean removed;
// and that a failure comes with an all-empty record.
#include <cstdio>
#include <cstdlib>

#include "quorlix/quorlix.hpp"
#include "whole_containers.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_clean: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorlix::Context ctx = quorlix::Context::Background();
    quorlix::ByteView input(data, size);
    quorlix::CleanResult first = quorlix::Clean(ctx, input);
    if (first.error) {
        if (!first.output.empty() || !(first.report == quorlix::Report{})) fail("failure with a record");
        return 0;
    }
    if (first.output.size() > size && !fuzzcheck::writtenAnew(first.report.Format))
        fail("output larger than the input");
    if (first.report.InputBytes != static_cast<std::int64_t>(size) ||
        first.report.OutputBytes != static_cast<std::int64_t>(first.output.size()))
        fail("report sizes differ from the buffers");
    if (fuzzcheck::checksWholeContainers(first.report.Format))
        if (std::string why = fuzzcheck::checkWholeContainers(first.report.Format, input, first.output); !why.empty())
            fail("output is not the input less whole containers", why);

    quorlix::CleanResult second = quorlix::Clean(ctx, first.output);
    if (second.error) fail("second pass failed", second.error.message());
    if (second.output != first.output) fail("second pass changed the output");
    if (!(second.report.Removed == quorlix::Removed{})) fail("second pass removed more");

    quorlix::InfoResult info = quorlix::InfoBytes(ctx, first.output);
    if (info.error) fail("inspection of the output failed", info.error.message());
    const quorlix::Removed& r = first.report.Removed;
    const quorlix::Info& i = info.info;
    if ((r.EXIF && i.HasEXIF) || (r.XMP && i.HasXMP) || (r.IPTC && i.HasIPTC) || (r.Comments && i.HasComments) ||
        (r.C2PA && i.HasC2PA) || (r.ICCP && i.HasICCP) || (r.PNGMetadataChunks > 0 && i.PNGChunks > 0) ||
        (r.WebPMetadataChunks > 0 && i.WebPChunks > 0))
        fail("inspection finds a kind the clean removed");
    return 0;
}
