// The cleaning policies; see policy.hpp.
#include "engine/policy.hpp"

#include <algorithm>

namespace quorlix {

std::string_view kindName(ContainerKind kind) noexcept {
    switch (kind) {
    case ContainerKind::Structure: return "picture structure";
    case ContainerKind::Colour: return "colour";
    case ContainerKind::Animation: return "animation";
    case ContainerKind::ICC: return "ICC";
    case ContainerKind::EXIF: return "EXIF";
    case ContainerKind::XMP: return "XMP";
    case ContainerKind::ExtendedXMP: return "extended XMP";
    case ContainerKind::IPTC: return "IPTC";
    case ContainerKind::Comment: return "comment";
    case ContainerKind::Text: return "text";
    case ContainerKind::Time: return "time";
    case ContainerKind::C2PA: return "C2PA";
    case ContainerKind::Thumbnail: return "thumbnail";
    case ContainerKind::Vendor: return "vendor";
    case ContainerKind::Auxiliary: return "auxiliary";
    case ContainerKind::Unknown: return "unknown";
    case ContainerKind::TrailingData: return "trailing data";
    }
    return "unknown";
}

namespace {

// What the default cleaning removes, per format. Everything not listed stays.
bool defaultDrops(PolicyFormat format, ContainerKind kind, bool c2paFound) noexcept {
    switch (kind) {
    case ContainerKind::EXIF:
    case ContainerKind::XMP:
    case ContainerKind::TrailingData:
        return true;
    // JPEG keeps its ICC profile (a camera's colours depend on it); PNG and
    // WebP drop theirs.
    case ContainerKind::ICC: return format != PolicyFormat::JPEG;
    case ContainerKind::IPTC:
    case ContainerKind::Comment: return format == PolicyFormat::JPEG || format == PolicyFormat::Other;
    // PNG text chunks and tIME: all text, never read.
    case ContainerKind::Text:
    case ContainerKind::Time: return format == PolicyFormat::PNG;
    // APP11 and caBX go once a manifest is known; WebP's C2PA chunk stays.
    case ContainerKind::C2PA: return c2paFound && format != PolicyFormat::WebP;
    default: return false;
    }
}

// What a decoder needs to draw the picture.
bool draws(ContainerKind kind) noexcept {
    return kind == ContainerKind::Structure || kind == ContainerKind::Colour || kind == ContainerKind::Animation;
}

}  // namespace

bool Policy::drops(ContainerKind kind, bool c2paFound) const noexcept {
    if (kind == ContainerKind::ICC && options_.KeepICC) return false;
    if (options_.Thorough) return !draws(kind);
    return defaultDrops(format_, kind, c2paFound);
}

bool Policy::namesKept(ContainerKind kind) const noexcept {
    if (options_.Thorough) return false;
    switch (kind) {
    case ContainerKind::EXIF:
    case ContainerKind::XMP:
    case ContainerKind::ExtendedXMP:
    case ContainerKind::IPTC:
    case ContainerKind::Comment:
    case ContainerKind::Text:
    case ContainerKind::C2PA:
    case ContainerKind::Vendor:
    case ContainerKind::Unknown:
        return true;
    default: return false;
    }
}

void Policy::noteRemoved(ContainerKind kind, Removed& removed, OptionReport* extras) const {
    switch (kind) {
    case ContainerKind::EXIF: removed.EXIF = true; return;
    case ContainerKind::XMP: removed.XMP = true; return;
    case ContainerKind::IPTC: removed.IPTC = true; return;
    case ContainerKind::Comment: removed.Comments = true; return;
    case ContainerKind::C2PA: removed.C2PA = true; return;
    case ContainerKind::ICC: removed.ICCP = true; return;
    // PNG reports its text chunks as XMP and tIME as a comment.
    case ContainerKind::Text:
        if (format_ == PolicyFormat::PNG) {
            removed.XMP = true;
            return;
        }
        break;
    case ContainerKind::Time:
        if (format_ == PolicyFormat::PNG) {
            removed.Comments = true;
            return;
        }
        break;
    // Trailing data has always gone without a word; only the options report it.
    default: break;
    }
    if (extras == nullptr) return;
    const std::string name{kindName(kind)};
    if (std::find(extras->AlsoRemoved.begin(), extras->AlsoRemoved.end(), name) == extras->AlsoRemoved.end())
        extras->AlsoRemoved.push_back(name);
}

std::optional<OptionReport> optionReport(const CleanOptions& options) {
    if (!options.any()) return std::nullopt;
    OptionReport report;
    report.Options = options;
    return report;
}

}  // namespace quorlix
