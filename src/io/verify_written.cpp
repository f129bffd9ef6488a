// The verification pass over a written file; see verify_written.hpp.
#include "io/verify_written.hpp"

#include <string>
#include <vector>

#include "engine/internal.hpp"
#include "io/input_file.hpp"

namespace quorlix::io {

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
    if (r.JPEGReconstruction) parts.emplace_back("JPEG reconstruction data");
    count(r.JPEGPreviewSegments, "JPEG preview segments");
    std::string text;
    // The separator goes before each part but the first. With no parts the result is empty, which
    // checkSecondPass takes as no metadata to name.
    for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
}

}  // namespace

Error checkSecondPass(const Context& ctx, ByteView written, const CleanOptions& options) {
    CleanPlan again = planClean(ctx, written, options);
    if (again.error)
        return Error::Wrap("post-clean verification failed: " + again.error.message(), again.error);
    // A plan that is not the identity may still write back the bytes already there, so it passes
    // too when it reproduces the file.
    if (again.plan.isIdentity(written.size()) || again.plan.reproduces(written)) return Error();
    const std::size_t outputSize = again.plan.outputSize();
    const std::string what = describeRemoved(again.report.Removed);
    const std::string prefix = "post-clean verification failed: a second pass would ";
    // This test also keeps the unsigned subtraction from wrapping: 1000 bytes written and 940
    // planned reports "60 bytes".
    if (outputSize < written.size()) {
        const std::string bytes = std::to_string(written.size() - outputSize) + " bytes";
        // Shrinking alone does not show that metadata was left, so ErrMetadataRemains is wrapped
        // only when the report names something.
        if (what.empty()) return Error::New(prefix + "remove " + bytes);
        return Error::Wrap(prefix + "remove " + what + " (" + bytes + ")", ErrMetadataRemains);
    }
    // Here the second output is as long as the file or longer, so there is no byte count to give.
    if (what.empty()) return Error::New(prefix + "change the output");
    return Error::Wrap(prefix + "change the output and remove " + what, ErrMetadataRemains);
}

Error verifyWritten(const Context& ctx, const std::filesystem::path& path, const CleanOptions& options) {
    InputFile file;
    // The local file is unmapped or freed on return, so this form reuses no buffer between calls.
    return verifyWritten(ctx, path, options, file, InputFile::Load::MapOrRead);
}

Error verifyWritten(const Context& ctx, const std::filesystem::path& path, const CleanOptions& options,
                    InputFile& file, InputFile::Load load, const std::filesystem::path* shownAs) {
    if (Error err = InputFile::openWritten(path, file, load, shownAs)) return err;
    // The verdict is held back until truncated() has been asked, since the mapping can lose its
    // tail during the check. Zeros read there could cause a failure or hide one, so pass and error
    // alike are then dropped.
    Error verdict = checkSecondPass(ctx, file.bytes(), options);
    if (!file.truncated()) return verdict;
    // One retry is enough: a read copy stays as it is when the file shrinks later, so its verdict
    // is final.
    if (Error err = InputFile::openWritten(path, file, InputFile::Load::Read, shownAs)) return err;
    return checkSecondPass(ctx, file.bytes(), options);
}

}  // namespace quorlix::io
