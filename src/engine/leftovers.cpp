// What a cleaning left that still says where the picture was taken or who
// took it; see internal.hpp.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/internal.hpp"
#include "engine/policy.hpp"
#include "quorlix/findings.hpp"

namespace quorlix {

namespace {

// What one piece of a format is called: "segment", "chunk", "box"...
std::string_view unitOf(std::string_view format) {
    if (format == "jpeg") return "segment";
    if (format == "png" || format == "webp") return "chunk";
    if (format == "gif") return "block";
    if (format == "tiff" || format == "dng") return "entry";
    return "box";
}

// A device finding that singles out one camera, one picture or its owner.
bool identifies(const Finding& f) {
    static constexpr std::string_view keys[] = {"body-serial", "lens-serial", "unique-id", "document-id",
                                                "owner",       "maker-notes", "maker-data"};
    if (std::find(std::begin(keys), std::end(keys), f.Key) != std::end(keys)) return true;
    const std::string_view key = f.Key;
    return key.ends_with("-serial") || key.ends_with("-id");
}

// Whether the finding is about a place or a person.
bool placeOrPerson(const Finding& f) {
    switch (f.Category) {
        case FindingCategory::Location:
        case FindingCategory::People: return true;
        case FindingCategory::Device: return identifies(f);
        default: return false;
    }
}

// "a vendor segment", "an unknown chunk (FLIR)": the container of a finding
// in words, from the kind the findings give it.
std::string containerWords(std::string_view container, std::string_view format) {
    const std::string unit(unitOf(format));
    struct Phrase {
        std::string_view kind, article, noun;
    };
    static constexpr Phrase phrases[] = {
        {"vendor", "a vendor ", ""}, {"unknown", "an unknown ", ""}, {"text", "a text ", ""},
        {"comment", "a comment ", ""}, {"trailing data", "", "the data after the image"},
        {"thumbnail", "", "a thumbnail"}, {"preview", "", "a preview picture"},
        {"timed metadata track", "", "a timed metadata track"}, {"text track", "", "a text track"},
    };
    for (const Phrase& p : phrases) {
        if (!container.starts_with(p.kind)) continue;
        const std::string_view rest = container.substr(p.kind.size());
        if (!rest.empty() && rest.front() != ' ') continue;
        std::string words = p.noun.empty() ? std::string(p.article) + unit : std::string(p.noun);
        return words + std::string(rest);
    }
    return std::string(container);
}

std::string remedy(RemovedBy by) {
    return by == RemovedBy::Nothing ? "no option removes it" : "-thorough removes it";
}

// "location (GPS position)", "camera serial number".
std::string findingWords(const Finding& f) {
    if (f.Category == FindingCategory::Device) {
        std::string title = f.Title;
        // "Camera serial number" reads "camera serial number"; an acronym
        // ("ID") stays as it is.
        if (title.size() > 1 && title[0] >= 'A' && title[0] <= 'Z' && !(title[1] >= 'A' && title[1] <= 'Z'))
            title[0] = static_cast<char>(title[0] - 'A' + 'a');
        return title;
    }
    return std::string(categoryName(f.Category)) + " (" + f.Title + ")";
}

// A kept container's name with anything but letters, digits and a few signs
// shown as "?", so that a report line holds no control character.
std::string plainName(std::string_view name) {
    std::string out;
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '-' || c == '_' || c == '.';
        out += plain ? c : '?';
    }
    return out;
}

// Kept containers no reader reads: they may hold anything. Text chunks and
// WebP's C2PA chunk are read, and what they hold is in the findings.
std::string unreadWords(ContainerKind kind, std::string_view format) {
    const std::string unit(unitOf(format));
    switch (kind) {
        case ContainerKind::Vendor: return "a vendor " + unit;
        case ContainerKind::Unknown: return "an unknown " + unit;
        case ContainerKind::ExtendedXMP: return "an extended XMP " + unit;
        case ContainerKind::C2PA:
            if (format == "webp") return {};
            return "a JUMBF " + unit + " without a C2PA manifest";
        default: return {};
    }
}

void addOnce(std::vector<std::string>& lines, std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> leftoverLines(const Findings& findings, const std::vector<EditPlan::Kept>& kept,
                                       const CleanOptions& options) {
    std::vector<std::string> lines;
    const std::string_view format = findings.Format;
    for (const Finding& f : findings.Items) {
        if (!placeOrPerson(f)) continue;
        if (f.RemovedBy == RemovedBy::DefaultCleaning || (f.RemovedBy == RemovedBy::Thorough && options.Thorough))
            continue;
        addOnce(lines, findingWords(f) + " in " + containerWords(f.Container, format) + ": " + remedy(f.RemovedBy));
    }
    for (const EditPlan::Kept& k : kept) {
        std::string words = unreadWords(k.kind, format);
        if (words.empty()) continue;
        addOnce(lines, words + " (" + plainName(k.name) + ") kept: may hold more; -thorough removes it");
    }
    return lines;
}

Error addLeftovers(const Context& ctx, ByteView input, const CleanOptions& options, CleanPlan& plan) {
    // Only a cleaning that kept something a thorough one would remove can
    // have left a place or a person: the walk noted it as it kept it, so a
    // file with nothing of the kind costs nothing more.
    if (plan.error || plan.plan.kept().empty()) return Error();
    FindingsResult found = FindingsBytes(ctx, input);
    if (found.error) {
        if (Error done = ctx.err()) return done;
        // Findings read what cleaning read; should they fail all the same,
        // the kept containers are still named.
        found.findings = Findings{};
    }
    found.findings.Format = plan.report.Format;
    for (std::string& line : leftoverLines(found.findings, plan.plan.kept(), options))
        plan.report.NotRemoved.push_back(std::move(line));
    return Error();
}

}  // namespace quorlix
