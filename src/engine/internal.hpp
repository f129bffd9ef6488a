// Declarations shared inside the library: format recognition, the walkers the
// front dispatches to, the operation deadline and the C2PA reader.
#pragma once

#include <cstddef>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/edit_plan.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix {

// ---- errors -----------------------------------------------------------------

// "malformed image: <detail>", wrapping ErrMalformedImage.
Error malformed(std::string_view detail);
// "privacy metadata remains after cleaning: C2PA detected but not removed".
Error c2paRemains();
// "input exceeds 536870912 bytes".
Error inputTooLarge();
// "out of memory": what an entry point returns when an allocation fails.
Error outOfMemory();
// An exception a walker let out: a fault of quorlix's, reported as an error.
Error internalError(const std::exception& e);

// ---- operation deadline -----------------------------------------------------

// How long one walker may run.
inline constexpr auto WalkerDeadline = std::chrono::seconds(30);

// A child of `parent` that ends WalkerDeadline from now, with its release
// function. Every walker derives one on entry and releases it on every exit.
std::pair<Context, Context::CancelFunc> deadlineContext(const Context& parent);

// A child of `parent` that is cancelled once `*flag` is nonzero; the flag is
// read at each check, and may be set from any thread.
Context cancelFlagContext(const Context& parent, const int* flag);

// Releases a derived context when the scope ends.
class ContextRelease {
public:
    explicit ContextRelease(Context::CancelFunc release) : release_(std::move(release)) {}
    ~ContextRelease() {
        if (release_) release_();
    }
    ContextRelease(const ContextRelease&) = delete;
    ContextRelease& operator=(const ContextRelease&) = delete;

private:
    Context::CancelFunc release_;
};

// ---- format recognition -------------------------------------------------------

bool isJPEG(ByteView input) noexcept;
bool isPNG(ByteView input) noexcept;
bool isWebP(ByteView input) noexcept;

// ISO base media files by the brands of their leading `ftyp` box: the major
// brand decides, then the compatible brands. Packed stands for `mif3` files,
// whose `mini` box cleaning cannot rewrite yet.
enum class BMFFFamily { None, HEIF, AVIF, Packed };
BMFFFamily bmffFamily(ByteView input) noexcept;
// "GIF87a" or "GIF89a".
bool isGIF(ByteView input) noexcept;

// ---- cleaning as a plan ----------------------------------------------------------

// What a cleaning walker gives back: the plan of its output and its report
// (whose OutputBytes equals the plan's size), or an error with an empty plan
// and an all-empty report.
struct CleanPlan {
    EditPlan plan;
    Report report;
    Error error;
};

// The in-memory result of a plan: its bytes and report, or its error with
// no output.
CleanResult materialize(CleanPlan plan, ByteView input);

// The plan of Clean: the same checks, dispatch and errors, without building
// the output. The file path writes the plan straight into the output file;
// the verification pass only looks at it.
CleanPlan planClean(const Context& ctx, ByteView input, const CleanOptions& options) noexcept;

// The cleaning walkers proper, one per format.
CleanPlan planJPEG(const Context& ctx, ByteView input, const CleanOptions& options);
CleanPlan planPNG(const Context& ctx, ByteView input, const CleanOptions& options);
CleanPlan planWebP(const Context& ctx, ByteView input, const CleanOptions& options);

// As planJPEG, writing the output into `out` as it is planned while it fits
// (EditPlan::writeThrough), so that the image data is read once. On failure
// `out` may hold part of an output.
CleanPlan planJPEGInto(const Context& ctx, ByteView input, const CleanOptions& options, std::span<std::uint8_t> out);

// ---- what cleaning left ---------------------------------------------------------

struct Findings;

// The lines of Report::NotRemoved for a cleaning with `options`: each place,
// serial number, unique ID or name among `findings` (of the cleaning's
// input) that the cleaning left, with the option that removes it, then each
// container in `kept` that nothing reads ("a vendor segment (APP9) kept: may
// hold more; -thorough removes it"). Each line once.
std::vector<std::string> leftoverLines(const Findings& findings, const std::vector<EditPlan::Kept>& kept,
                                       const CleanOptions& options);

// Adds those lines to the report of `plan`, a successful cleaning of
// `input`, when its walk kept such containers; the findings are read only
// then. Returns the context's reason when it ended meanwhile.
Error addLeftovers(const Context& ctx, ByteView input, const CleanOptions& options, CleanPlan& plan);

// ---- walkers ------------------------------------------------------------------
// Each takes the caller's context and the whole input, whose signature the
// front has checked, and returns a filled record or an error with an all-empty
// record (and, for cleaning, no output).

CleanResult cleanJPEG(const Context& ctx, ByteView input);
CleanResult cleanPNG(const Context& ctx, ByteView input);
CleanResult cleanWebP(const Context& ctx, ByteView input);

InfoResult infoJPEG(const Context& ctx, ByteView input);
InfoResult infoPNG(const Context& ctx, ByteView input);
InfoResult infoWebP(const Context& ctx, ByteView input);

DetailedInfoResult infoJPEGDetailed(const Context& ctx, ByteView input);
DetailedInfoResult infoPNGDetailed(const Context& ctx, ByteView input);
DetailedInfoResult infoWebPDetailed(const Context& ctx, ByteView input);

// ---- the format registry -----------------------------------------------------------

// One row per format: how it is recognised and the walkers that serve it. A
// new format is a new row.
struct ImageFormat {
    std::string_view name;  // "jpeg", "png", "webp", "heif" (which also reports "avif"), "gif", "mp4", ..., "jxl",
                            // "tiff" (and "dng"), "flac", "ogg" (and "opus"), "wav", "aiff", "mp3"
    bool (*recognise)(ByteView input) noexcept;
    CleanPlan (*plan)(const Context& ctx, ByteView input, const CleanOptions& options);
    InfoResult (*info)(const Context& ctx, ByteView input);
    DetailedInfoResult (*detailed)(const Context& ctx, ByteView input);
    // The walker reads only headers and a bounded part of the input, so the
    // input may exceed MaxInputBytes (movies).
    bool anySize = false;
    // When set, the plan walker that writes the output into a caller's
    // buffer as it plans (CleanInto); the others plan, then copy.
    CleanPlan (*planInto)(const Context& ctx, ByteView input, const CleanOptions& options,
                          std::span<std::uint8_t> out) = nullptr;
};

// The rows, in the order recognition tries them.
std::span<const ImageFormat> imageFormats() noexcept;

// The formats as people name them, one entry per family of rows, with what
// cleaning removes from them in a few words. The console program's help,
// the README and the manual page list exactly these.
struct FormatFamily {
    std::string_view names;    // "HEIF/HEIC, AVIF"
    std::string_view formats;  // the format names reports give, space-separated: "heif avif"
    std::string_view removes;  // "removes EXIF and XMP items, ..."
};
std::span<const FormatFamily> formatFamilies() noexcept;

// The row whose signature `input` carries, or nullptr with `refusal` set to
// an ErrUnsupportedImage that says why.
const ImageFormat* recogniseFormat(ByteView input, Error& refusal);

// True when `head`, the first bytes of a file, starts a movie or a recording:
// the file entry points then map it whatever its size instead of reading it.
bool isMovie(ByteView head) noexcept;

// ---- C2PA ---------------------------------------------------------------------

// What the C2PA reader found.
struct C2PAResult {
    bool ManifestFound = false;
};

// How much of the input the C2PA reader looks at.
inline constexpr std::size_t C2PAReadLimit = std::size_t{16} << 20;

// Looks for a C2PA manifest store in the first C2PAReadLimit bytes of `input`.
// `format` is "jpeg" (APP11 JUMBF packets before the first SOS/EOI) or "png"
// ("caBX" chunks before the first IDAT/IEND). Never fails: damaged data, an
// unknown format name or an ended context mean "no manifest". Only running out
// of memory while joining packets throws std::bad_alloc, which the front turns
// into an error: a manifest that could not be read must not pass for absent.
C2PAResult readC2PA(const Context& ctx, std::string_view format, ByteView input);

// The reader looks only at the first C2PAReadLimit bytes. In a larger input,
// dropping segments or chunks moves later ones into that window, so a cleaned
// output may show the reader a manifest that the input kept out of its sight;
// such an output must not be handed back as clean. For a cleaning that found
// no manifest in `input` and dropped something (`dropped`): c2paRemains() when
// the reader finds one in `output`, the context's error when it has ended,
// and no error otherwise. A smaller input needs no second look: the reader saw
// all of it.
Error c2paUncovered(const Context& ctx, std::string_view format, ByteView input, ByteView output, bool dropped);

// The PNG side of the reader: true when a manifest is present.
bool c2paPNGPresent(const Context& ctx, ByteView input);

// The JUMBF data of the manifest store readC2PA finds in `input` ("jpeg" or
// "png"), for the findings to read; empty when it finds none.
Bytes c2paManifestStore(const Context& ctx, std::string_view format, ByteView input);

}  // namespace quorlix
