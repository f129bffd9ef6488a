// Cleans arbitrary bytes into caller buffers, with every set of options, and
// checks them against Clean:
//  - into a buffer of CleanBound bytes: Clean's bytes, size and report, or
//    Clean's error with nothing else (or, for a document written anew that
//    came out longer, ErrOutputTooSmall with the size it needs);
//  - into a buffer one byte short of the output, and into none at all:
//    ErrOutputTooSmall with the size the output needs;
//  - no write lands past the buffer given (a guard region follows it, and
//    the buffer ends where its allocation does for AddressSanitizer);
//  - the C call quorlix_clean_into gives the same code, size and bytes, and
//    the same report as quorlix_clean.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quorlix/quorlix.h"
#include "quorlix/quorlix.hpp"
#include "whole_containers.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_into: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

constexpr std::size_t Guard = 64;
constexpr std::uint8_t GuardByte = 0xA5;

// A buffer of `size` bytes followed by a guard region, in an allocation of
// exactly that much.
struct Buffer {
    explicit Buffer(std::size_t size) : size(size), bytes(new std::uint8_t[size + Guard]) {
        std::memset(bytes.get(), 0x5A, size);
        std::memset(bytes.get() + size, GuardByte, Guard);
    }
    std::span<std::uint8_t> span() { return {bytes.get(), size}; }
    void checkGuard(const char* when) const {
        if (std::any_of(bytes.get() + size, bytes.get() + size + Guard, [](std::uint8_t b) { return b != GuardByte; }))
            fail("write past the buffer", when);
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> bytes;
};

// The same buffer with no guard: it ends where its allocation ends.
struct ExactBuffer {
    explicit ExactBuffer(std::size_t size) : bytes(new std::uint8_t[std::max<std::size_t>(size, 1)]), size(size) {}
    std::span<std::uint8_t> span() { return {bytes.get(), size}; }
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
};

quorlix_options cOptions(const quorlix::CleanOptions& o) {
    quorlix_options c = QUORLIX_OPTIONS_INIT;
    c.keep_orientation = o.KeepOrientation;
    c.keep_icc = o.KeepICC;
    c.thorough = o.Thorough;
    return c;
}

void checkTooSmall(const quorlix::Context& ctx, quorlix::ByteView input, const quorlix::CleanOptions& options,
                   std::size_t needed, std::size_t room, const char* when) {
    Buffer small(room);
    quorlix::CleanIntoResult r = quorlix::CleanInto(ctx, input, small.span(), options);
    small.checkGuard(when);
    if (r.error != quorlix::ErrOutputTooSmall) fail("no ErrOutputTooSmall", when);
    if (r.size != needed) fail("too small: wrong size needed", when);
    if (!(r.report == quorlix::Report{})) fail("too small: a report", when);
}

void checkOptions(quorlix::ByteView input, const quorlix::CleanOptions& options) {
    const quorlix::Context ctx = quorlix::Context::Background();
    const quorlix::CleanResult expected = quorlix::Clean(ctx, input, options);
    const std::size_t bound = quorlix::CleanBound(input.size(), options);
    if (!expected.error && expected.output.size() > bound) {
        // A document written anew that came out longer: the bound's buffer
        // is too small, and both interfaces say how much is needed.
        if (!fuzzcheck::writtenAnew(expected.report.Format)) fail("output past the bound");
        checkTooSmall(ctx, input, options, expected.output.size(), bound, "past the bound");
        const quorlix_options c = cOptions(options);
        std::unique_ptr<std::uint8_t[]> cOut(new std::uint8_t[std::max<std::size_t>(bound, 1)]);
        std::size_t written = 0;
        quorlix_result* cReport = nullptr;
        const quorlix_code code = quorlix_clean_into(input.data(), input.size(), cOut.get(), bound, &c, &written, &cReport);
        quorlix_result_free(cReport);
        if (code != QUORLIX_ERR_OUTPUT_TOO_SMALL || written != expected.output.size()) fail("C: past the bound");
        return;
    }

    Buffer out(bound);
    quorlix::CleanIntoResult into = quorlix::CleanInto(ctx, input, out.span(), options);
    out.checkGuard("bound");
    ExactBuffer exact(bound);
    quorlix::CleanIntoResult intoExact = quorlix::CleanInto(ctx, input, exact.span(), options);

    const quorlix_options c = cOptions(options);
    std::unique_ptr<std::uint8_t[]> cOut(new std::uint8_t[std::max<std::size_t>(bound, 1)]);
    std::size_t written = 99;
    quorlix_result* cReport = nullptr;
    const quorlix_code code =
        quorlix_clean_into(input.data(), input.size(), cOut.get(), bound, &c, &written, &cReport);
    quorlix_result* cClean = quorlix_clean(input.data(), input.size(), &c);
    const std::string cJSON = quorlix_result_json(cReport), cCleanJSON = quorlix_result_json(cClean);
    const std::string cMessage = quorlix_result_message(cReport), cCleanMessage = quorlix_result_message(cClean);
    const quorlix_code cCleanCode = quorlix_result_code(cClean);
    std::size_t cCleanSize = 0;
    const std::uint8_t* cCleanData = quorlix_result_data(cClean, &cCleanSize);
    const bool cBytesSame = code != QUORLIX_OK || (written == cCleanSize && (written == 0 || std::memcmp(cOut.get(), cCleanData, written) == 0));
    quorlix_result_free(cReport);
    quorlix_result_free(cClean);

    if (code != cCleanCode) fail("C: codes differ", quorlix_code_name(code) + std::string(" / ") + quorlix_code_name(cCleanCode));
    if (cJSON != cCleanJSON) fail("C: reports differ", cJSON + " / " + cCleanJSON);
    if (cMessage != cCleanMessage) fail("C: messages differ", cMessage + " / " + cCleanMessage);
    if (!cBytesSame) fail("C: bytes differ");

    for (const quorlix::CleanIntoResult* r : {&into, &intoExact}) {
        if (expected.error) {
            if (!r->error || r->error.message() != expected.error.message())
                fail("errors differ", r->error.message() + " / " + expected.error.message());
            if (r->size != 0 || !(r->report == quorlix::Report{})) fail("failure with a record");
            if (code == QUORLIX_OK || written != 0) fail("C: success where Clean failed");
            continue;
        }
        if (r->error) fail("CleanInto failed where Clean did not", r->error.message());
        if (r->size != expected.output.size()) fail("sizes differ");
        if (!(r->report == expected.report)) fail("reports differ");
    }
    if (expected.error) return;
    if (!std::equal(expected.output.begin(), expected.output.end(), out.bytes.get())) fail("bytes differ");
    if (!std::equal(expected.output.begin(), expected.output.end(), exact.bytes.get())) fail("bytes differ (exact)");
    if (code != QUORLIX_OK || written != expected.output.size()) fail("C: no success where Clean succeeded");

    if (const std::size_t needed = expected.output.size(); needed > 0) {
        checkTooSmall(ctx, input, options, needed, needed - 1, "one byte short");
        checkTooSmall(ctx, input, options, needed, 0, "no room");
        std::size_t cWritten = 0;
        std::unique_ptr<std::uint8_t[]> cSmall(new std::uint8_t[needed]);
        if (quorlix_clean_into(input.data(), input.size(), cSmall.get(), needed - 1, &c, &cWritten, nullptr) !=
                QUORLIX_ERR_OUTPUT_TOO_SMALL ||
            cWritten != needed)
            fail("C: too small not reported with the size needed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorlix::ByteView input(data, size);
    for (int set = 0; set < 8; ++set)
        checkOptions(input, {.KeepOrientation = (set & 1) != 0, .KeepICC = (set & 2) != 0, .Thorough = (set & 4) != 0});
    return 0;
}
