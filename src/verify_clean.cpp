// The verification pass: a cleaned file, cleaned again, must come back
// unchanged. A second pass that still finds something to remove means the
// first one left it in the output, and the output must not pass for clean.
#include <algorithm>
#include <string>
#include <vector>

#include "front.hpp"

namespace quorlix {

namespace {

// "EXIF, comments, 2 PNG metadata chunks": what a report says was removed.
std::string describeRemoved(const Removed& r) {
    std::vector<std::string> parts;
    if (r.EXIF) parts.emplace_back("EXIF");
    if (r.XMP) parts.emplace_back("XMP");
    if (r.IPTC) parts.emplace_back("IPTC");
    if (r.Comments) parts.emplace_back("comments");
    if (r.C2PA) parts.emplace_back("C2PA");
    if (r.ICCP) parts.emplace_back("ICC profile");
    auto count = [&](std::int64_t n, const char* what) {
        if (n > 0) parts.push_back(std::to_string(n) + " " + what);
    };
    count(r.PNGMetadataChunks, "PNG metadata chunks");
    count(r.WebPMetadataChunks, "WebP metadata chunks");
    count(r.MetadataItems, "metadata items");
    count(r.GIFExtensions, "GIF extensions");
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
}

}  // namespace

Error verifyCleaned(const Context& ctx, ByteView written, const CleanOptions& options) {
    CleanResult again = Clean(ctx, written, options);
    if (again.error)
        return Error::Wrap("post-clean verification failed: " + again.error.message(), again.error);
    if (again.output.size() == written.size() && std::equal(again.output.begin(), again.output.end(), written.begin()))
        return Error();
    const std::string what = describeRemoved(again.report.Removed);
    const std::string prefix = "post-clean verification failed: a second pass would ";
    if (again.output.size() < written.size()) {
        const std::string bytes = std::to_string(written.size() - again.output.size()) + " bytes";
        if (what.empty()) return Error::New(prefix + "remove " + bytes);
        return Error::Wrap(prefix + "remove " + what + " (" + bytes + ")", ErrMetadataRemains);
    }
    if (what.empty()) return Error::New(prefix + "change the output");
    return Error::Wrap(prefix + "change the output and remove " + what, ErrMetadataRemains);
}

}  // namespace quorlix
