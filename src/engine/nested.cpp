// Files inside files; see nested.hpp.
#include "engine/nested.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "engine/internal.hpp"

namespace quorlix {

// One nesting's shared bookkeeping: the outermost scope on a thread creates and deletes it, and
// scopes opened while that one is alive borrow it through activeState, so they all draw on a
// single budget.
struct NestingScope::State {
    NestingLimits limits;
    // Sum of the output sizes of the payloads cleaned so far. It only grows: what an inner file
    // charged stays charged even if the container around it then fails.
    std::size_t used = 0;
};

namespace {

// The nesting open on this thread and the depth of the container whose
// walker runs now: a walker started by NestingScope::clean sees depth + 1.
thread_local NestingScope::State* activeState = nullptr;
// Belongs to the running walker, not to the nesting, so it is kept apart from State and changed
// only by DepthGuard and by the outermost scope.
thread_local unsigned activeDepth = 0;

// Sets the depth a walker started inside clean() joins at, and restores it.
class DepthGuard {
public:
    // The old depth is saved before the body overwrites it, and the destructor puts it back even
    // when the guarded call throws; otherwise later scopes on this thread would start too deep.
    explicit DepthGuard(unsigned depth) : saved_(activeDepth) { activeDepth = depth; }
    ~DepthGuard() { activeDepth = saved_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    unsigned saved_;
};

// Names the payload in messages by the best thing known: its name, else its media type, so an
// unnamed "image/png" gives "a payload of type image/png".
std::string label(const EmbeddedPayload& payload) {
    if (!payload.name.empty()) return std::string(payload.name);
    if (!payload.mediaType.empty()) return "a payload of type " + std::string(payload.mediaType);
    return "a payload";
}

Error tooDeep(const NestingLimits& limits, const std::string& name) {
    return Error::Detail(ErrUnsupportedImage, name + ": files nested deeper than " + std::to_string(limits.maxDepth) +
                                                  " containers");
}

Error overBudget(const NestingLimits& limits, const std::string& name) {
    return Error::Detail(ErrUnsupportedImage, name + ": the files inside this one exceed " +
                                                  std::to_string(limits.budget) + " bytes together");
}

// True when the findings place a location in the payload's EXIF that the
// cleaning took out.
bool exifHeldLocation(const Context& ctx, ByteView input, const CleanOptions& options) {
    // Reads the payload as it was before cleaning. When the reading fails, the answer is false and
    // the report line just says "EXIF" without the position.
    const FindingsResult found = FindingsBytes(ctx, input);
    if (found.error) return false;
    return std::any_of(found.findings.Items.begin(), found.findings.Items.end(), [&](const Finding& f) {
        const bool removed = f.RemovedBy == RemovedBy::DefaultCleaning ||
                             (options.Thorough && f.RemovedBy == RemovedBy::Thorough);
        // The exact match matters: findings() prefixes the container of an inner file's finding,
        // as in "a payload: EXIF", so such a position is not credited to this payload's own EXIF.
        return f.Category == FindingCategory::Location && f.Container == "EXIF" && removed;
    });
}

// "EXIF (with a GPS position), XMP, 2 PNG metadata chunks", or empty.
std::string removedWords(const Report& report, bool exifLocation) {
    std::vector<std::string> parts;
    const Removed& r = report.Removed;
    if (r.EXIF) parts.push_back(exifLocation ? "EXIF (with a GPS position)" : "EXIF");
    if (r.XMP) parts.emplace_back("XMP");
    if (r.IPTC) parts.emplace_back("IPTC");
    if (r.Comments) parts.emplace_back("comments");
    if (r.C2PA) parts.emplace_back("C2PA");
    if (r.ICCP) parts.emplace_back("ICC profile");
    auto count = [&](std::int64_t n, std::string_view what) {
        if (n > 0) parts.push_back(std::to_string(n) + " " + std::string(what));
    };
    count(r.PNGMetadataChunks, "PNG metadata chunks");
    count(r.WebPMetadataChunks, "WebP metadata chunks");
    count(r.MetadataItems, "metadata items");
    count(r.GIFExtensions, "GIF extensions");
    count(r.JPEGPreviewSegments, "JPEG preview segments");
    if (r.JPEGReconstruction) parts.emplace_back("JPEG reconstruction data");
    if (report.Kept) {
        for (const std::string& kind : report.Kept->AlsoRemoved) parts.push_back(kind);
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

// With no nesting open on this thread the scope becomes the root and its `limits` hold for
// everything inside. Otherwise it joins the open nesting at the current depth, and its own
// `limits` argument is ignored.
NestingScope::NestingScope(const Context& ctx, const CleanOptions& options, NestingLimits limits)
    : ctx_(ctx), options_(options), state_(activeState), root_(activeState == nullptr), depth_(activeDepth) {
    if (root_) {
        state_ = new State{limits};
        depth_ = 0;
        activeState = state_;
        activeDepth = 0;
    }
}

// Only the root clears the thread's state, so it must outlive the scopes that joined it and be
// destroyed on the thread that made it.
NestingScope::~NestingScope() {
    if (!root_) return;
    activeState = nullptr;
    activeDepth = 0;
    delete state_;
}

EmbeddedResult NestingScope::clean(const EmbeddedPayload& payload) noexcept { return clean(payload, nullptr); }

EmbeddedResult NestingScope::clean(const EmbeddedPayload& payload, EditPlan& into) noexcept {
    return clean(payload, &into);
}

EmbeddedResult NestingScope::clean(const EmbeddedPayload& payload, EditPlan* into) noexcept {
    EmbeddedResult result;
    try {
        const std::string name = label(payload);
        if (Error err = ctx_.err()) {
            result.error = err;
            return result;
        }
        // With maxDepth 2, the root scope (depth 0) cleans at 1 and a scope inside that payload
        // cleans at 2; one further in would need 3 and is refused. This comes before recognition,
        // so even an unknown payload is refused there.
        if (depth_ + 1 > state_->limits.maxDepth) {
            result.error = tooDeep(state_->limits, name);
            return result;
        }
        Error refusal;
        // An unrecognised or empty payload is no error: `recognised` and `cleaned` keep their
        // defaults, one line records it, and the reason in `refusal` is dropped.
        if (payload.bytes.empty() || recogniseFormat(payload.bytes, refusal) == nullptr) {
            result.lines.push_back(name + ": kept as it is (not a format quorlix cleans)");
            return result;
        }
        result.recognised = true;
        // Taking the smaller of used and budget keeps the unsigned subtraction from wrapping. With
        // a budget of 100 and 70 used, 30 bytes pass and 31 are refused. The input is only checked
        // here, not charged.
        if (payload.bytes.size() > state_->limits.budget - std::min(state_->used, state_->limits.budget)) {
            result.error = overBudget(state_->limits, name);
            return result;
        }
        // Planned, not yet built: a container's plan takes the cleaned bytes
        // straight into its own literals.
        CleanPlan cleaned;
        {
            DepthGuard guard(depth_ + 1);
            cleaned = planClean(ctx_, payload.bytes, options_);
            // Runs under the guard too, since it may read findings and so open the files inside
            // this payload. It fills the NotRemoved lines used below.
            if (!cleaned.error) cleaned.error = addLeftovers(ctx_, payload.bytes, options_, cleaned);
        }
        if (cleaned.error) {
            result.error = Error::Wrap(name + ": " + cleaned.error.message(), cleaned.error);
            return result;
        }
        const std::size_t size = cleaned.plan.outputSize();
        // Checked again because planning may have cleaned inner files that raised `used` since the
        // first check.
        if (size > state_->limits.budget - std::min(state_->used, state_->limits.budget)) {
            result.error = overBudget(state_->limits, name);
            return result;
        }
        state_->used += size;
        // False when the plan would give back the same bytes; then nothing is stashed or output,
        // though the size has been charged.
        result.cleaned = !cleaned.plan.reproduces(payload.bytes);
        if (result.cleaned && into != nullptr) {
            result.stashedAt = into->stash(size);
            result.stashedSize = size;
            cleaned.plan.materializeInto(payload.bytes, into->stashed(result.stashedAt, size));
        } else if (result.cleaned) {
            result.output = cleaned.plan.materialize(payload.bytes);
        }
        // The second reading of the payload happens only when EXIF was removed, as the position is
        // mentioned nowhere else.
        const std::string words =
            removedWords(cleaned.report, cleaned.report.Removed.EXIF && exifHeldLocation(ctx_, payload.bytes, options_));
        result.lines.push_back(name + ": " + (words.empty() ? std::string("nothing to remove") : words + " removed"));
        for (const std::string& what : cleaned.report.NotRemoved) result.lines.push_back(name + ": not removed: " + what);
        // Must come last: the words and lines above still read the report.
        result.report = std::move(cleaned.report);
    } catch (const std::bad_alloc&) {
        result = EmbeddedResult{};
        result.error = outOfMemory();
    }
    return result;
}

// Failures here become notes instead of errors, so one unreadable payload does not stop the
// reading of its container. The depth limit applies as in clean(), but the byte budget is neither
// checked nor charged.
Findings NestingScope::findings(const EmbeddedPayload& payload) noexcept {
    Findings out;
    try {
        const std::string name = label(payload);
        if (Error err = ctx_.err()) {
            out.Notes.push_back(name + ": " + err.message());
            return out;
        }
        if (depth_ + 1 > state_->limits.maxDepth) {
            out.Notes.push_back(tooDeep(state_->limits, name).message());
            return out;
        }
        Error refusal;
        if (payload.bytes.empty() || recogniseFormat(payload.bytes, refusal) == nullptr) {
            out.Notes.push_back(name + ": not read (not a format quorlix reads)");
            return out;
        }
        FindingsResult found;
        {
            DepthGuard guard(depth_ + 1);
            found = FindingsBytes(ctx_, payload.bytes);
        }
        if (found.error) {
            out.Notes.push_back(name + ": " + found.error.message());
            return out;
        }
        out = std::move(found.findings);
        // Each level adds its own name in front, so a finding two files down reads "outer: inner:
        // EXIF".
        for (Finding& f : out.Items) f.Container = name + ": " + f.Container;
        for (std::string& note : out.Notes) note = name + ": " + note;
    } catch (const std::bad_alloc&) {
        out = Findings{};
        out.Notes.emplace_back("out of memory");
    }
    return out;
}

}  // namespace quorlix
