// The C interface over the in-memory entry points; see quorlix/quorlix.h.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <new>
#include <string_view>

#include "c_api/result.hpp"
#include "engine/internal.hpp"
#include "report/json.hpp"
#include "quorlix/findings.hpp"

#ifndef QUORLIX_VERSION
#error "QUORLIX_VERSION must name the library's version"
#endif

namespace quorlix::c_api {

namespace {

// Built during static initialisation, so that reporting an allocation failure needs no new handle.
// The initialisers follow the member order of quorlix_result: code, data, message, json,
// systemErrno, systemPath. Callers share this one object, so it must not be written to or deleted.
quorlix_result outOfMemory{QUORLIX_ERR_OTHER, {}, "out of memory", "", 0, ""};

}  // namespace

// Tests the kinds in order and returns at the first match, so an error that matched two kinds
// would get the earlier code. A kind without a line here comes out as QUORLIX_ERR_OTHER.
quorlix_code codeOf(const Error& err) noexcept {
    if (!err) return QUORLIX_OK;
    if (err.is(ErrUnsupportedImage)) return QUORLIX_ERR_UNSUPPORTED;
    if (err.is(ErrMalformedImage)) return QUORLIX_ERR_MALFORMED;
    if (err.is(ErrMetadataRemains)) return QUORLIX_ERR_METADATA_REMAINS;
    if (err.is(ErrCanceled)) return QUORLIX_ERR_CANCELED;
    if (err.is(ErrDeadlineExceeded)) return QUORLIX_ERR_DEADLINE;
    if (err.is(ErrOutputTooSmall)) return QUORLIX_ERR_OUTPUT_TOO_SMALL;
    return QUORLIX_ERR_OTHER;
}

quorlix_result* outOfMemoryResult() noexcept { return &outOfMemory; }

// The exception is turned into a handle here because the function is noexcept: one that escaped
// would terminate the process.
quorlix_result* failure(quorlix_code code, std::string_view message) noexcept {
    try {
        auto* r = new quorlix_result;
        r->code = code;
        r->message = message;
        return r;
    } catch (const std::bad_alloc&) {
        return outOfMemoryResult();
    }
}

// Leaves code and message to the other overload, then adds the errno and path when a system call
// failed.
quorlix_result* failure(const Error& err) noexcept {
    quorlix_result* r = failure(codeOf(err), err.message());
    // The static handle is shared between callers, so this error's details must not be written
    // into it. An errno of 0 means there is no system call to describe, and the handle keeps its
    // defaults.
    if (r == outOfMemoryResult() || err.systemErrno() == 0) return r;
    try {
        r->systemPath = err.systemPath();
        r->systemErrno = err.systemErrno();
    } catch (const std::bad_alloc&) {
        // Copying the path can fail after the handle exists; the handle is freed before the static
        // one replaces it.
        delete r;
        return outOfMemoryResult();
    }
    return r;
}

// The size member says how much of the caller's record may be read, so a program compiled with a
// shorter record still works: the fields it lacks keep their defaults. Bytes beyond the last known
// field are ignored.
bool readOptions(const quorlix_options* options, CallOptions& out) noexcept {
    // Reset before any check, so that out holds the defaults even when the function returns false;
    // quorlix_clean_bound relies on this.
    out = CallOptions{};
    if (options == nullptr) return true;
    const std::size_t size = options->size;
    // A size equal to this offset is still accepted and simply covers no field.
    if (size < offsetof(quorlix_options, keep_orientation)) return false;
    // A field counts only when it lies wholly inside the record. If size ends 2 bytes into a
    // 4-byte int, offset + 4 exceeds size and the field keeps its default rather than being read
    // past the end.
    auto covers = [size](std::size_t offset, std::size_t length) { return size >= offset + length; };
    if (covers(offsetof(quorlix_options, keep_orientation), sizeof(int)))
        out.clean.KeepOrientation = options->keep_orientation != 0;
    if (covers(offsetof(quorlix_options, keep_icc), sizeof(int))) out.clean.KeepICC = options->keep_icc != 0;
    if (covers(offsetof(quorlix_options, thorough), sizeof(int))) out.clean.Thorough = options->thorough != 0;
    if (covers(offsetof(quorlix_options, timeout_ms), sizeof(std::uint32_t))) out.timeoutMs = options->timeout_ms;
    if (covers(offsetof(quorlix_options, cancel), sizeof(const int*))) out.cancel = options->cancel;
    return true;
}

// The cancel flag's context is made first and becomes the parent of the timeout's context, so
// checking ctx_ takes both into account. The timeout counts from this construction, which is why
// entry points create the object just before the work. A timeoutMs of 0 adds no deadline.
CallContext::CallContext(const CallOptions& options) : ctx_(Context::Background()) {
    if (options.cancel != nullptr) ctx_ = cancelFlagContext(ctx_, options.cancel);
    if (options.timeoutMs != 0)
        std::tie(ctx_, release_) = Context::WithTimeout(ctx_, std::chrono::milliseconds(options.timeoutMs));
}

CallContext::~CallContext() {
    // Stays empty when no timeout was set, so it is tested before the call.
    if (release_) release_();
}

namespace {

// The input of a call, or a misuse message.
const char* checkInput(const void* input, std::size_t size) noexcept {
    // A null pointer is accepted with size 0, which stands for an empty input.
    if (input == nullptr && size != 0) return "input is NULL";
    return nullptr;
}

// Compares half-open ranges as integers, because ordering pointers into unrelated buffers has no
// specified result in C++. With a at 100 for 10 bytes, b at 110 does not overlap (110 < 110 is
// false), while b at 109 does (109 < 110). An empty range overlaps nothing.
bool overlap(const void* a, std::size_t aSize, const void* b, std::size_t bSize) noexcept {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return aSize != 0 && bSize != 0 && x < y + bSize && y < x + aSize;
}

ByteView viewOf(const void* input, std::size_t size) noexcept {
    // An empty input becomes an empty view whatever its pointer was, so later code does not see a
    // pointer that came with size 0.
    if (size == 0) return {};
    return {static_cast<const std::uint8_t*>(input), size};
}

}  // namespace

}  // namespace quorlix::c_api

using namespace quorlix;
using namespace quorlix::c_api;

extern "C" {

// Takes an int rather than the enum so that a number outside the known codes can be passed and
// gives "unknown". The names are string literals, so the caller does not free them.
const char* quorlix_code_name(int code) {
    switch (code) {
    case QUORLIX_OK: return "ok";
    case QUORLIX_ERR_UNSUPPORTED: return "unsupported";
    case QUORLIX_ERR_MALFORMED: return "malformed";
    case QUORLIX_ERR_METADATA_REMAINS: return "metadata_remains";
    case QUORLIX_ERR_CANCELED: return "canceled";
    case QUORLIX_ERR_DEADLINE: return "deadline";
    case QUORLIX_ERR_MISUSE: return "misuse";
    case QUORLIX_ERR_OTHER: return "other";
    case QUORLIX_ERR_OUTPUT_TOO_SMALL: return "output_too_small";
    default: return "unknown";
    }
}

// A null handle reads as misuse, so it cannot be taken for success.
quorlix_code quorlix_result_code(const quorlix_result* result) {
    return result != nullptr ? result->code : QUORLIX_ERR_MISUSE;
}

// The pointer belongs to the handle and is valid until quorlix_result_free. Without data it is
// null and *size is 0, also for a null handle; size itself may be null.
const uint8_t* quorlix_result_data(const quorlix_result* result, size_t* size) {
    const bool any = result != nullptr && !result->data.empty();
    if (size != nullptr) *size = any ? result->data.size() : 0;
    return any ? result->data.data() : nullptr;
}

// As with the JSON and path accessors, the text is borrowed from the handle, and a null handle
// gives an empty string instead of a null pointer.
const char* quorlix_result_message(const quorlix_result* result) {
    return result != nullptr ? result->message.c_str() : "";
}

const char* quorlix_result_json(const quorlix_result* result) { return result != nullptr ? result->json.c_str() : ""; }

int quorlix_result_errno(const quorlix_result* result) { return result != nullptr ? result->systemErrno : 0; }

const char* quorlix_result_path(const quorlix_result* result) {
    return result != nullptr ? result->systemPath.c_str() : "";
}

void quorlix_result_free(quorlix_result* result) {
    // The static out-of-memory handle was not made with new, so deleting it would be undefined
    // behaviour. The test lets callers free whichever handle they received.
    if (result != nullptr && result != outOfMemoryResult()) delete result;
}

// Returns one handle in every outcome shown here: the cleaned bytes with the JSON report, or a
// code with a message. Arguments are checked before the context exists, so misuse is reported even
// if the cancel flag is already set.
quorlix_result* quorlix_clean(const void* input, size_t input_size, const quorlix_options* options) {
    CallOptions call;
    if (const char* misuse = checkInput(input, input_size)) return failure(QUORLIX_ERR_MISUSE, misuse);
    if (!readOptions(options, call)) return failure(QUORLIX_ERR_MISUSE, "options.size is too small");
    try {
        CallContext ctx(call);
        CleanResult cleaned = Clean(ctx.get(), viewOf(input, input_size), call.clean);
        if (cleaned.error) return failure(cleaned.error);
        auto* r = new quorlix_result;
        // Moved rather than copied, so the handle takes over the output buffer.
        r->data = std::move(cleaned.output);
        try {
            r->json = cli::toJSON(cleaned.report);
        } catch (...) {
            // No one else holds the handle yet, so it is freed before the exception travels on. A
            // bad_alloc then reaches the outer handler and becomes the static handle.
            delete r;
            throw;
        }
        return r;
    } catch (const std::bad_alloc&) {
        return outOfMemoryResult();
    }
}

size_t quorlix_clean_bound(size_t input_size, const quorlix_options* options) {
    CallOptions call;
    // There is no way to report misuse through a size, so unreadable options give a bound instead
    // of an error.
    if (!readOptions(options, call)) call.clean.KeepOrientation = true;  // the larger bound
    return CleanBound(input_size, call.clean);
}

// Writes into the caller's buffer and returns the code directly, so report is optional. When it is
// given, it receives a handle on success and on failure alike, and the caller has to free it.
quorlix_code quorlix_clean_into(const void* input, size_t input_size, void* output, size_t output_capacity,
                                const quorlix_options* options, size_t* written, quorlix_result** report) {
    // Both outputs are cleared before any check, so they hold defined values on every return, and
    // the handler below can pass *report to the free function.
    if (written != nullptr) *written = 0;
    if (report != nullptr) *report = nullptr;
    // The returned code stays the one passed in even if failure() runs out of memory and stores
    // the static handle, so the code and the handle's own code can then differ.
    auto fail = [&](quorlix_code code, std::string_view message) {
        if (report != nullptr) *report = failure(code, message);
        return code;
    };
    CallOptions call;
    if (written == nullptr) return fail(QUORLIX_ERR_MISUSE, "written is NULL");
    if (const char* misuse = checkInput(input, input_size)) return fail(QUORLIX_ERR_MISUSE, misuse);
    if (output == nullptr && output_capacity != 0) return fail(QUORLIX_ERR_MISUSE, "output is NULL");
    if (!readOptions(options, call)) return fail(QUORLIX_ERR_MISUSE, "options.size is too small");
    // Checked after the null tests and before the work, since writing output over input still to
    // be read would corrupt the result. Touching buffers are accepted.
    if (overlap(input, input_size, output, output_capacity))
        return fail(QUORLIX_ERR_MISUSE, "output buffer overlaps the input");
    try {
        CallContext ctx(call);
        std::span<std::uint8_t> out;
        // With a capacity of 0 the span stays empty, so output may be null.
        if (output_capacity != 0) out = {static_cast<std::uint8_t*>(output), output_capacity};
        CleanIntoResult cleaned = CleanInto(ctx.get(), viewOf(input, input_size), out, call.clean);
        const quorlix_code code = codeOf(cleaned.error);
        // A buffer that is too small also reports cleaned.size, so the caller gets a size with
        // that error. For other errors *written stays 0.
        if (code == QUORLIX_OK || code == QUORLIX_ERR_OUTPUT_TOO_SMALL) *written = cleaned.size;
        if (report != nullptr) {
            if (cleaned.error) {
                *report = failure(cleaned.error);
            } else {
                // The handle is stored in *report before the JSON is built, so if that runs out of
                // memory the handler below can find it and free it.
                auto* r = new quorlix_result;
                *report = r;
                r->json = cli::toJSON(cleaned.report);
            }
        }
        return code;
    } catch (const std::bad_alloc&) {
        if (report != nullptr) {
            // Whatever was stored so far is released first; a null pointer is accepted here too.
            // The static handle then takes its place, and *written goes back to 0 to match the
            // failure.
            quorlix_result_free(*report);
            *report = outOfMemoryResult();
        }
        *written = 0;
        return QUORLIX_ERR_OTHER;
    }
}

// Any nonzero verbose selects the detailed reading. Both paths end in one JSON string, and an
// error returns before a result handle for it exists.
quorlix_result* quorlix_info(const void* input, size_t input_size, int verbose, const quorlix_options* options) {
    CallOptions call;
    if (const char* misuse = checkInput(input, input_size)) return failure(QUORLIX_ERR_MISUSE, misuse);
    if (!readOptions(options, call)) return failure(QUORLIX_ERR_MISUSE, "options.size is too small");
    try {
        CallContext ctx(call);
        const ByteView bytes = viewOf(input, input_size);
        std::string json;
        if (verbose != 0) {
            DetailedInfoResult info = InfoBytesDetailed(ctx.get(), bytes);
            if (info.error) return failure(info.error);
            json = cli::toJSON(info.info);
        } else {
            InfoResult info = InfoBytes(ctx.get(), bytes);
            if (info.error) return failure(info.error);
            json = cli::toJSON(info.info);
        }
        auto* r = new quorlix_result;
        // The JSON was finished before the handle was allocated, so only a move remains and a
        // failure while building the text leaves no handle behind.
        r->json = std::move(json);
        return r;
    } catch (const std::bad_alloc&) {
        return outOfMemoryResult();
    }
}

// Follows the same steps as quorlix_info: misuse checks, context, work, then a handle whose JSON
// holds the findings and whose data stays empty.
quorlix_result* quorlix_findings(const void* input, size_t input_size, const quorlix_options* options) {
    CallOptions call;
    if (const char* misuse = checkInput(input, input_size)) return failure(QUORLIX_ERR_MISUSE, misuse);
    if (!readOptions(options, call)) return failure(QUORLIX_ERR_MISUSE, "options.size is too small");
    try {
        CallContext ctx(call);
        FindingsResult found = FindingsBytes(ctx.get(), viewOf(input, input_size));
        if (found.error) return failure(found.error);
        auto* r = new quorlix_result;
        r->json = cli::toJSON(found.findings);
        return r;
    } catch (const std::bad_alloc&) {
        return outOfMemoryResult();
    }
}

// Adjacent literals are joined at compile time into one static JSON array, which the caller must
// not free. The fixed list ends without a comma and each optional block starts with one, so the
// array stays valid with either, both or neither macro defined. A new entry has to keep to that.
const char* quorlix_formats(void) {
    // One entry per name in a report's "format" member.
    return "["
           R"({"name":"jpeg","extensions":["jpg","jpeg","jpe","jfif"],"media_types":["image/jpeg"]},)"
           R"({"name":"png","extensions":["png"],"media_types":["image/png"]},)"
           R"({"name":"webp","extensions":["webp"],"media_types":["image/webp"]},)"
           R"({"name":"heif","extensions":["heic","heif","hif"],"media_types":["image/heic","image/heif"]},)"
           R"({"name":"avif","extensions":["avif"],"media_types":["image/avif"]},)"
           R"({"name":"gif","extensions":["gif"],"media_types":["image/gif"]},)"
           R"({"name":"mp4","extensions":["mp4","m4a","m4b"],"media_types":["video/mp4","audio/mp4"]},)"
           R"({"name":"mov","extensions":["mov","qt"],"media_types":["video/quicktime"]},)"
           R"({"name":"3gp","extensions":["3gp"],"media_types":["video/3gpp"]},)"
           R"({"name":"3g2","extensions":["3g2"],"media_types":["video/3gpp2"]},)"
           R"({"name":"m4v","extensions":["m4v"],"media_types":["video/x-m4v"]},)"
           R"({"name":"jxl","extensions":["jxl"],"media_types":["image/jxl"]},)"
           R"({"name":"tiff","extensions":["tif","tiff"],"media_types":["image/tiff"]},)"
           R"({"name":"dng","extensions":["dng"],"media_types":["image/x-adobe-dng"]},)"
           R"({"name":"flac","extensions":["flac"],"media_types":["audio/flac"]},)"
           R"({"name":"ogg","extensions":["ogg","oga","spx"],"media_types":["audio/ogg"]},)"
           R"({"name":"opus","extensions":["opus"],"media_types":["audio/opus"]},)"
           R"({"name":"wav","extensions":["wav"],"media_types":["audio/wav"]},)"
           R"({"name":"aiff","extensions":["aif","aiff","aifc"],"media_types":["audio/aiff"]},)"
           R"({"name":"mp3","extensions":["mp3"],"media_types":["audio/mpeg"]})"
#ifdef QUORLIX_HAVE_OFFICE
           R"(,{"name":"docx","extensions":["docx"],"media_types":["application/vnd.openxmlformats-officedocument.wordprocessingml.document"]},)"
           R"({"name":"docm","extensions":["docm"],"media_types":["application/vnd.ms-word.document.macroEnabled.12"]},)"
           R"({"name":"xlsx","extensions":["xlsx"],"media_types":["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"]},)"
           R"({"name":"xlsm","extensions":["xlsm"],"media_types":["application/vnd.ms-excel.sheet.macroEnabled.12"]},)"
           R"({"name":"pptx","extensions":["pptx"],"media_types":["application/vnd.openxmlformats-officedocument.presentationml.presentation"]},)"
           R"({"name":"pptm","extensions":["pptm"],"media_types":["application/vnd.ms-powerpoint.presentation.macroEnabled.12"]},)"
           R"({"name":"odt","extensions":["odt"],"media_types":["application/vnd.oasis.opendocument.text"]},)"
           R"({"name":"ods","extensions":["ods"],"media_types":["application/vnd.oasis.opendocument.spreadsheet"]},)"
           R"({"name":"odp","extensions":["odp"],"media_types":["application/vnd.oasis.opendocument.presentation"]},)"
           R"({"name":"odg","extensions":["odg"],"media_types":["application/vnd.oasis.opendocument.graphics"]})"
#endif
#ifdef QUORLIX_HAVE_QPDF
           R"(,{"name":"pdf","extensions":["pdf"],"media_types":["application/pdf"]})"
#endif
           "]";
}

int quorlix_version(void) { return QUORLIX_VERSION_NUMBER; }

const char* quorlix_version_string(void) { return QUORLIX_VERSION; }

}  // extern "C"
