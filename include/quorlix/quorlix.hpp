// quorlix: remove privacy metadata from JPEG, PNG and WebP files without
// decoding the picture, and inspect what a file carries.
//
// Every entry point returns its result together with an Error value; no
// exception crosses this interface. On failure the record is all empty and
// no output bytes come back.
//
// Using the library:
//   - Link quorlix::quorlix (CMake: find_package(quorlix)) or `pkg-config
//     quorlix`; both a shared and a static library are installed. C++20.
//   - Ownership: inputs are borrowed for the length of the call and never
//     kept; every result owns its data (output bytes, reports, decoded
//     payloads) and shares nothing with the library or with other results.
//   - Threads: the entry points keep no global state and may run on any
//     number of threads at once, each with its own input and result. A
//     Context may be shared between threads and cancelled from any of them.
//     CleanFile and InfoFile read an input of 16 MiB or more in two halves
//     at once, on one short-lived thread of their own besides the caller's.
//   - Errors: test the kind with Error::is (ErrUnsupportedImage,
//     ErrMalformedImage, ErrMetadataRemains, ErrCanceled,
//     ErrDeadlineExceeded); the message is for people and may change. Other
//     failures (input over MaxInputBytes, out of memory, file-system errors
//     with the path and the system's reason) are plain errors of no kind.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlix {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------
// Errors

// An error value: empty (no error) or a message that may wrap one other
// error. Copies share the same immutable node, so sentinels compare by
// identity. Immutable, so any number of threads may read and copy one.
class Error {
public:
    Error() noexcept = default;

    // A plain error wrapping nothing.
    static Error New(std::string message);
    // An error with its own message that wraps `inner`.
    static Error Wrap(std::string message, Error inner);
    // "<kind message>: <detail>", wrapping `kind`.
    static Error Detail(const Error& kind, std::string_view detail);
    // A plain error whose message names files: `message` shows each name as
    // a terminal may print it (quoted, with escapes, when it holds control
    // characters, quotes or bytes that are not UTF-8), `plainMessage` holds
    // the names as they were given.
    static Error New(std::string message, std::string plainMessage);
    // An operating system call's failure: `errnum` is its errno value and
    // `path` the file it was about; `plainMessage` as for New.
    static Error System(std::string message, int errnum, std::string path, std::string plainMessage = {});

    explicit operator bool() const noexcept { return node_ != nullptr; }
    // The message; empty for no error.
    const std::string& message() const noexcept;
    // The message with the file names in it as they were given, for output
    // that escapes text itself (JSON); message() for an error that names
    // nothing it had to quote.
    const std::string& plainMessage() const noexcept;
    // The wrapped error, or no error.
    Error unwrap() const noexcept;
    // True when this error or any error down its chain is `target`.
    bool is(const Error& target) const noexcept;
    // The errno value of the first operating system failure down the chain
    // (see System), or 0 when the error is not one.
    int systemErrno() const noexcept;
    // The file that failure was about; empty when systemErrno() is 0.
    const std::string& systemPath() const noexcept;

    friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

// The three kinds of failure a caller can test for with Error::is:
//   ErrUnsupportedImage  the input is not in a format quorlix handles
//   ErrMalformedImage    the input breaks its format's structure
//   ErrMetadataRemains   the cleaned image would still carry privacy
//                        metadata (a C2PA manifest found but not removed),
//                        so no output is given
//
// Each kind has one definition, inside the library: a program or shared
// object that links the shared library compares against the same objects
// whatever symbol visibility it is built with.
extern const Error ErrUnsupportedImage;
extern const Error ErrMalformedImage;
extern const Error ErrMetadataRemains;

// The reasons an operation context gives once it is done; an operation
// stopped by its context returns the context's reason (test with Error::is).
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// CleanInto was given less room than the output needs ("output buffer too
// small"); its result says how much it needs.
extern const Error ErrOutputTooSmall;

// ---------------------------------------------------------------------------
// Operation context

// Carries cancellation and a deadline into an operation. Cheap to copy;
// copies observe the same state. err() may be called from any thread while
// another thread cancels. Operations check it before they start and as they
// walk an input; the library also bounds each walk by a deadline of its own.
//
//   auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
//   CleanResult r = Clean(ctx, upload);   // cancel() from elsewhere stops it
//   cancel();                             // done: end the context
class Context {
public:
    using Clock = std::chrono::steady_clock;
    using CancelFunc = std::function<void()>;

    // A root context: never cancelled, no deadline.
    static Context Background();

    // No error while live; ErrCanceled or ErrDeadlineExceeded once done.
    Error err() const noexcept;

    // A child that ends when `cancel` is called or when the parent ends.
    // The cancel function may be called any number of times, from any
    // thread; the first call decides the reason, and a context never comes
    // back to life. Cancelling a child leaves its parent alone.
    static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
    // A child that also ends at `deadline`.
    static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
    static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

    struct State;

private:
    // The library's walkers derive their own contexts; the C interface
    // derives one that also polls a caller's flag.
    friend std::pair<Context, CancelFunc> deadlineContext(const Context& parent);
    friend Context cancelFlagContext(const Context& parent, const int* flag);

    explicit Context(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Records

// Image format name: "jpeg", "png", "webp", "heif", "avif", "gif", "jxl",
// "tiff" or "dng", a movie's: "mp4", "mov", "3gp", "3g2" or "m4v", or a
// recording's: "mp3", "flac", "ogg", "opus", "wav" (also RF64 and BW64) or
// "aiff" (also AIFF-C); empty only in a failed result.
using Format = std::string;

// Choices that go beyond the default cleaning. A default-constructed record
// cleans exactly as the overloads without options do.
struct CleanOptions {
    // Keep the EXIF Orientation (2 to 8) as a minimal EXIF block carrying
    // that value alone.
    bool KeepOrientation = false;
    // Keep ICC colour profiles in every format.
    bool KeepICC = false;
    // Keep only what a decoder needs to draw the picture.
    bool Thorough = false;

    // True when any option departs from the default cleaning.
    bool any() const noexcept { return KeepOrientation || KeepICC || Thorough; }
    friend bool operator==(const CleanOptions&, const CleanOptions&) = default;
};

// What one cleaning left out.
struct Removed {
    bool EXIF = false;
    bool XMP = false;
    bool IPTC = false;
    bool Comments = false;
    bool C2PA = false;
    std::int64_t PNGMetadataChunks = 0;
    std::int64_t WebPMetadataChunks = 0;
    bool ICCP = false;
    // HEIF/AVIF: metadata items and boxes removed; movies: boxes blanked
    // (and one for the header dates zeroed); recordings: tags, blocks and
    // chunks blanked or cut off; JPEG XL: boxes removed;
    // TIFF/DNG: directory entries removed; GIF: extensions and trailing
    // blocks removed. Zero for the other formats.
    std::int64_t MetadataItems = 0;
    std::int64_t GIFExtensions = 0;
    // JPEG XL: the JPEG reconstruction box went (with the EXIF and XMP it
    // needs); the picture is the same, only the original JPEG file can no
    // longer be rebuilt bit for bit.
    bool JPEGReconstruction = false;
    // TIFF/DNG: segments of JPEG previews and thumbnails inside the file
    // (EXIF, XMP, IPTC, comments) whose payload was overwritten with zeros
    // where it stands; the preview decodes as before.
    std::int64_t JPEGPreviewSegments = 0;

    friend bool operator==(const Removed&, const Removed&) = default;
};

// What a cleaning with options kept, and what its thorough mode also took.
struct OptionReport {
    CleanOptions Options;
    // The orientation written back (2 to 8), or 0 when none was.
    int Orientation = 0;
    // Whether an ICC profile is in the output.
    bool ICCKept = false;
    // Thorough mode: the kinds of containers removed beyond the default
    // cleaning ("thumbnail", "vendor", "unknown", "trailing data", ...), each
    // once, in the order first met.
    std::vector<std::string> AlsoRemoved;

    friend bool operator==(const OptionReport&, const OptionReport&) = default;
};

// The result of cleaning one image.
struct Report {
    quorlix::Format Format;
    std::int64_t InputBytes = 0;
    std::int64_t OutputBytes = 0;
    quorlix::Removed Removed;
    // Present only when the cleaning ran with an option given.
    std::optional<OptionReport> Kept;
    // What this cleaning left that may still say where or who, each with
    // the option that removes it, or that none does: a position, a serial
    // number or unique ID, a person's name ("location (GPS position) in a
    // vendor segment: -thorough removes it"), a kept container nothing reads
    // ("a vendor segment (APP9) kept: may hold more; -thorough removes
    // it"), and for movies the tracks kept ("timed metadata track 3 (gpmd):
    // -thorough removes it"). Empty when nothing of the kind stays.
    std::vector<std::string> NotRemoved{};

    friend bool operator==(const Report&, const Report&) = default;
};

// The result of a quick inspection.
struct Info {
    quorlix::Format Format;
    std::int64_t InputBytes = 0;
    bool HasEXIF = false;
    bool HasXMP = false;
    bool HasIPTC = false;
    bool HasComments = false;
    bool HasC2PA = false;
    bool HasICCP = false;
    std::int64_t PNGChunks = 0;
    std::int64_t WebPChunks = 0;
    // HEIF/AVIF: metadata items and boxes cleaning would remove; JPEG XL:
    // boxes; TIFF/DNG: directory entries; GIF: extensions cleaning would
    // remove. Zero for the other formats.
    std::int64_t MetadataItems = 0;
    std::int64_t GIFExtensions = 0;
    // Movies: the kinds of metadata found ("movie meta", "movie user data",
    // "header dates", "timed metadata track 3 (gpmd)", ...), each once.
    // Recordings: the kinds of tags, blocks and chunks cleaning removes
    // ("ID3v2.3 tag", "PICTURE block", "bext chunk", ...), each once.
    std::vector<std::string> MovieMetadata{};
    // What the file's format leaves out of reach or the counts do not say
    // (a bare JPEG XL codestream's colour profile); empty for most files.
    std::string Note{};

    friend bool operator==(const Info&, const Info&) = default;
};

enum class ByteOrder : std::uint8_t { LittleEndian, BigEndian };

// One 12-byte TIFF directory entry.
struct IFDEntry {
    std::uint16_t TagID = 0;
    std::uint16_t Type = 0;
    std::uint32_t Count = 0;
    std::uint32_t Offset = 0;
    std::string Value;                        // the values as printable text
    std::array<std::uint8_t, 12> RawData{};   // the entry as stored

    friend bool operator==(const IFDEntry&, const IFDEntry&) = default;
};

struct IFD {
    std::vector<IFDEntry> Entries;

    friend bool operator==(const IFD&, const IFD&) = default;
};

// One decoded EXIF payload.
struct EXIFData {
    quorlix::ByteOrder ByteOrder = ByteOrder::LittleEndian;
    std::vector<IFD> IFDs;  // IFD0 alone
    std::optional<IFD> GPSInfo;
    std::optional<IFD> ExifIFD;
    std::optional<IFD> InteropIFD;

    friend bool operator==(const EXIFData&, const EXIFData&) = default;
};

struct XMPData {
    std::string RawXML;

    friend bool operator==(const XMPData&, const XMPData&) = default;
};

// One IPTC dataset.
struct IPTCRecord {
    std::uint8_t Tag = 0;  // dataset number
    Bytes Data;            // as stored
    std::string Value;     // Data without its zero bytes

    friend bool operator==(const IPTCRecord&, const IPTCRecord&) = default;
};

struct IPTCData {
    // key: record number * 256 + dataset number
    std::map<std::uint16_t, std::vector<IPTCRecord>> Records;

    friend bool operator==(const IPTCData&, const IPTCData&) = default;
};

// The result of a detailed inspection: the Info fields plus what the
// decoders made of the payloads (JPEG only).
struct DetailedInfo : Info {
    std::optional<quorlix::EXIFData> EXIFData;
    std::optional<quorlix::XMPData> XMPData;
    std::optional<quorlix::IPTCData> IPTCData;
    // Movies: decoded values as (name, value) pairs in file order:
    // "location" (the ISO 6709 text or 3GPP position, with its decimal
    // degrees), "make", "model", "software", "creation date", "movie created",
    // and other keys by their own names. Recordings: the decoded tags
    // ("TIT2", "ARTIST", "INFO IART", "bext Originator", ...), values as
    // the file holds them.
    std::vector<std::pair<std::string, std::string>> MovieTags{};

    friend bool operator==(const DetailedInfo&, const DetailedInfo&) = default;
};

// ---------------------------------------------------------------------------
// Entry points
//
// All are noexcept and return a result record with an `error` member: when
// it is set, every other member is empty. Buffers are read only through the
// view given, during the call.

// The largest accepted input, in bytes (512 MiB); exactly this many is fine.
// Movies are not bound by it: their walker reads only box headers and the
// movie box, so CleanFile and InfoFile map them whatever their size.
inline constexpr std::int64_t MaxInputBytes = 536870912;

struct CleanResult {
    Bytes output;
    Report report;
    Error error;
};

struct CleanFileResult {
    Report report;
    Error error;
};

struct InfoResult {
    Info info;
    Error error;
};

struct DetailedInfoResult {
    DetailedInfo info;
    Error error;
};

// Clean an image held in memory: the output holds every kept container
// byte for byte, and the report says what was removed. The output is not
// cleaned a second time (CleanFile does that check). Kinds:
// ErrUnsupportedImage, ErrMalformedImage, ErrMetadataRemains, and the
// context's reason.
CleanResult Clean(const Context& ctx, ByteView input) noexcept;
CleanResult Clean(const Context& ctx, ByteView input, const CleanOptions& options) noexcept;

// Cleaning into memory the caller owns, so that a buffer can serve call after
// call without the cost of fresh pages each time.
//
// The output of cleaning a photo, a movie or a recording is never longer
// than CleanBound(input size, options): the input size, plus
// CleanInsertBound when KeepOrientation is set (the one EXIF block it may
// write back); a buffer of that size always has room. A document (PDF, DOCX,
// OpenDocument...) is written anew, and may come out a little longer than it
// went in (a PDF gains a file identifier, a name becomes "Author"): CleanInto
// then says how much room it needs, with ErrOutputTooSmall.
inline constexpr std::size_t CleanInsertBound = 64;
constexpr std::size_t CleanBound(std::size_t inputSize, const CleanOptions& options = {}) noexcept {
    // An input size so close to SIZE_MAX that the sum wraps gives SIZE_MAX.
    const std::size_t insert = options.KeepOrientation ? CleanInsertBound : 0;
    return inputSize > SIZE_MAX - insert ? SIZE_MAX : inputSize + insert;
}

struct CleanIntoResult {
    // The bytes written to the front of the buffer; with ErrOutputTooSmall,
    // the size the output needs; otherwise 0.
    std::size_t size = 0;
    Report report;
    Error error;
};

// As Clean, writing the output into `output`, which must not overlap
// `input`; the same bytes as Clean's output. When the output does not fit,
// the error is ErrOutputTooSmall with the needed size. After any failure the
// buffer's contents are unspecified: the output may be written while the
// input is still being read. The report is filled only on success.
CleanIntoResult CleanInto(const Context& ctx, ByteView input, std::span<std::uint8_t> output,
                          const CleanOptions& options = {}) noexcept;

// Report which metadata an image carries.
InfoResult InfoBytes(const Context& ctx, ByteView input) noexcept;
// As InfoBytes, and decode the EXIF, XMP and IPTC payloads of a JPEG.
DetailedInfoResult InfoBytesDetailed(const Context& ctx, ByteView input) noexcept;

// Clean `input` into `output` (written atomically with the permission bits
// 0644 & input mode & ~umask, and synced), then read the output back and
// clean it again as a check: it must come back unchanged. The two paths must
// name different files. The input is read whole, up to MaxInputBytes. An
// input that is refused leaves `output` as it was and no temporary file
// behind; when the check after writing fails, the error says so ("post-clean
// verification failed: ...") and the written output stays. A cancel or a
// deadline that ends the operation, the check included, is decided before
// the output is replaced: ErrCanceled or ErrDeadlineExceeded always means
// `output` is as it was. Kinds as for Clean.
//
// An output that is, or leads through links to, a FIFO or a character device
// (/dev/null, /dev/stdout, a named pipe) is not replaced: the cleaned bytes
// are built and checked first, then written to it directly. A socket or block
// device is refused ("output <path> is not a regular file (...)").
CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output) noexcept;
CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output, const CleanOptions& options) noexcept;
// InfoBytes and InfoBytesDetailed on the contents of a file.
InfoResult InfoFile(const Context& ctx, const std::filesystem::path& input) noexcept;
DetailedInfoResult InfoFileDetailed(const Context& ctx, const std::filesystem::path& input) noexcept;

}  // namespace quorlix
