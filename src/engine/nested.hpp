// Files inside files. A container's walker (a document holding photos, a
// recording holding a cover picture) hands each payload it carries to the
// registry through one call and gets back the cleaned bytes and a report,
// cleaned with the caller's options, under one depth limit, one memory budget
// and the caller's context for the whole nesting:
//
//   NestingScope nesting(ctx, options);           // on entry to the walker
//   EmbeddedResult r = nesting.clean({bytes, "word/media/image1.jpeg", "image/jpeg"});
//   if (r.error) return ...;                       // too deep, over budget, ended, or malformed
//   if (r.cleaned) repack(r.output);               // else keep the payload as it is
//   lines.insert(lines.end(), r.lines.begin(), r.lines.end());
//
// A scope made while another is open on the same thread (a walker run by
// clean() for a payload that is itself a container) joins it: its depth is
// one more and it draws on the same budget.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {

class EditPlan;

// How deep containers may nest: a document (depth 0) holding a document
// (1) holding a photo (2) is fine; a payload met deeper than this is refused.
inline constexpr unsigned NestingDepthLimit = 4;
// The bytes of cleaned payloads one nesting may hold at once, all depths
// together.
inline constexpr std::size_t NestingBudgetBytes = std::size_t{1} << 30;

struct NestingLimits {
    unsigned maxDepth = NestingDepthLimit;
    std::size_t budget = NestingBudgetBytes;
};

// One payload as its container gives it: the bytes, the name the container
// calls it by (a part name, an object number) and its media type when the
// container states one. Either may be empty; the registry recognises the
// payload by its content alone.
struct EmbeddedPayload {
    ByteView bytes;
    std::string_view name;
    std::string_view mediaType;
};

struct EmbeddedResult {
    // The registry knew the payload and cleaning changed it: `output` holds
    // the cleaned bytes (or, cleaned into a plan, `stashedAt` locates them
    // among its literals). Otherwise the payload stays as it is.
    bool cleaned = false;
    // The registry knew the payload's format (cleaned or already clean).
    bool recognised = false;
    Bytes output;
    std::size_t stashedAt = 0, stashedSize = 0;
    // The inner cleaning's report; its Format names the payload's format.
    quorlix::Report report;
    // What was done, each line led by the payload's name:
    // "word/media/image1.jpeg: EXIF (with a GPS position), XMP removed",
    // "customXml/item1.bin: kept as it is (not a format quorlix cleans)".
    std::vector<std::string> lines;
    // Too deep ("files nested deeper than 4 containers"), over the budget,
    // the context ended, or the payload is a known format but malformed.
    Error error;
};

class NestingScope {
public:
    // Joins the nesting open on this thread, or begins one with `limits`.
    NestingScope(const Context& ctx, const CleanOptions& options, NestingLimits limits = {});
    ~NestingScope();
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;

    // Cleans one payload through the registry, as Clean would with the
    // scope's options, inside the nesting's limits. Never throws.
    EmbeddedResult clean(const EmbeddedPayload& payload) noexcept;
    // As clean(), but the cleaned bytes are written once, into a stash of
    // `into` (EditPlan::stash), for a container whose own output that plan
    // is; `output` stays empty.
    EmbeddedResult clean(const EmbeddedPayload& payload, EditPlan& into) noexcept;
    // What the payload gives away, each finding's Container led by the
    // payload's name ("word/media/image1.jpeg: EXIF"). Unknown payloads,
    // payloads too deep and an ended context give no findings, and a note
    // says which.
    Findings findings(const EmbeddedPayload& payload) noexcept;

    unsigned depth() const noexcept { return depth_; }

    struct State;

private:
    EmbeddedResult clean(const EmbeddedPayload& payload, EditPlan* into) noexcept;
    Context ctx_;
    CleanOptions options_;
    State* state_;
    bool root_;
    unsigned depth_;
};

}  // namespace quorlix
