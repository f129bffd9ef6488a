// Inspects arbitrary bytes quickly and in detail, and reads their findings,
// then prints the reports and their JSON, so the decoders, the findings'
// readers, the value formatting and the JSON writer all see hostile data.
#include <cstdlib>
#include <sstream>

#include "cli.hpp"
#include "report/json.hpp"
#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorlix::Context ctx = quorlix::Context::Background();
    quorlix::ByteView input(data, size);
    quorlix::InfoResult quick = quorlix::InfoBytes(ctx, input);
    quorlix::DetailedInfoResult detailed = quorlix::InfoBytesDetailed(ctx, input);
    quorlix::FindingsResult findings = quorlix::FindingsBytes(ctx, input);

    // Findings refuse what inspection cannot recognise, and otherwise give
    // bounded, non-empty values.
    if (quick.error.is(quorlix::ErrUnsupportedImage) != findings.error.is(quorlix::ErrUnsupportedImage)) std::abort();
    for (const quorlix::Finding& f : findings.findings.Items)
        for (const std::string& v : f.Values)
            if (v.empty() || v.size() > quorlix::FindingValueBytes) std::abort();
    {
        std::ostringstream sink;
        quorlix::cli::printFindings(sink, findings.findings);
        sink << quorlix::cli::toJSON(findings.findings);
    }

    // Both walks accept and refuse the same inputs with the same message.
    if (quick.error.message() != detailed.error.message()) std::abort();
    if (detailed.error) {
        if (!(detailed.info == quorlix::DetailedInfo{}) || !(quick.info == quorlix::Info{})) std::abort();
        return 0;
    }
    // Only JPEG's detailed walk decodes anything, and the HEIF/AVIF, GIF,
    // JPEG XL, TIFF/DNG and PDF walks, which decode EXIF and XMP (TIFF IPTC
    // too; a PDF the XMP of its catalog and the EXIF of its first photo) and
    // report the same flags.
    const std::string& format = detailed.info.Format;
    const bool tiff = format == "tiff" || format == "dng";
    const bool decodesItems =
        format == "heif" || format == "avif" || format == "gif" || format == "jxl" || tiff || format == "pdf";
    if (format != "jpeg" &&
        ((!decodesItems && (detailed.info.EXIFData || detailed.info.XMPData)) || (!tiff && detailed.info.IPTCData) ||
         !(quick.info == static_cast<const quorlix::Info&>(detailed.info))))
        std::abort();

    std::ostringstream sink;
    quorlix::cli::printInfo(sink, quick.info);
    quorlix::cli::printDetailedInfo(sink, detailed.info);
    sink << quorlix::cli::toJSON(quick.info) << quorlix::cli::toJSON(detailed.info);
    return 0;
}
