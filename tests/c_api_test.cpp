// The C interface against the C++ interface and the console program: the same
// bytes, the same JSON, and each failure under its own code.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console_run.hpp"
#include "c_api/result.hpp"
#include "core/context_clock.hpp"
#include "engine/internal.hpp"
#include "jpeg_builder.hpp"
#include "report/json.hpp"
#include "jumbf_builder.hpp"
#include "quorlix/findings.hpp"
#include "quorlix/quorlix.h"
#include "sample_images.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

using ResultPtr = std::unique_ptr<quorlix_result, decltype(&quorlix_result_free)>;

// Ties a result to quorlix_result_free, so it is released even when a failing ASSERT returns from
// the test early. A null result is harmless here, since unique_ptr runs no deleter for null.
ResultPtr own(quorlix_result* r) { return ResultPtr(r, &quorlix_result_free); }

// Copies the bytes out, so the copy does not depend on how long the result lives. Null data
// becomes an empty Bytes, so a comparison with Bytes{} accepts both a null pointer and a size of
// zero.
Bytes dataOf(const quorlix_result* r) {
    std::size_t size = 0;
    const std::uint8_t* data = quorlix_result_data(r, &size);
    return data == nullptr ? Bytes{} : Bytes(data, data + size);
}

// Starts from QUORLIX_OPTIONS_INIT so that the fields with no counterpart here, such as cancel and
// timeout_ms, keep their initial values.
quorlix_options optionsOf(const CleanOptions& o) {
    quorlix_options c = QUORLIX_OPTIONS_INIT;
    c.keep_orientation = o.KeepOrientation;
    c.keep_icc = o.KeepICC;
    c.thorough = o.Thorough;
    return c;
}

// No option, each option alone, then all three together; combinations of two are not in the list.
const std::vector<CleanOptions> optionSets = {
    {}, {.KeepOrientation = true}, {.KeepICC = true}, {.Thorough = true},
    {.KeepOrientation = true, .KeepICC = true, .Thorough = true}};

// Every way of cleaning in memory gives what the C++ Clean gives, with its
// report as the console program's JSON, and stays within the bound.
void expectSameAsCxx(const Bytes& input, const CleanOptions& options) {
    const quorlix_options c = optionsOf(options);
    // The C++ result is the reference for both C calls below, its error as well as its output and
    // report.
    const CleanResult want = Clean(Context::Background(), input, options);
    ResultPtr got = own(quorlix_clean(input.data(), input.size(), &c));
    // A failing ASSERT returns from this helper only; the loops in the calling tests go on to the
    // next sample or option set.
    ASSERT_EQ(quorlix_result_code(got.get()), c_api::codeOf(want.error)) << want.error.message();
    EXPECT_EQ(quorlix_result_message(got.get()), want.error.message());
    EXPECT_TRUE(dataOf(got.get()) == want.output);
    if (want.error) {
        // EXPECT_STREQ compares the text. EXPECT_EQ on two char pointers would compare their
        // addresses.
        EXPECT_STREQ(quorlix_result_json(got.get()), "");
        return;
    }
    EXPECT_EQ(quorlix_result_json(got.get()), cli::toJSON(want.report));

    // The bound comes from the input size and the options alone, so a caller can allocate before
    // cleaning. With orientation kept, 1000 bytes of input give 1064.
    const std::size_t bound = quorlix_clean_bound(input.size(), &c);
    EXPECT_LE(want.output.size(), bound);
    EXPECT_EQ(bound, CleanBound(input.size(), options));
    // The buffer is exactly as large as the bound, so a bound that is too small makes the call
    // below fail. The 0xEE filling makes a byte that was counted but not written stand out in the
    // comparison.
    Bytes buffer(bound, 0xEE);
    std::size_t written = 0;
    quorlix_result* report = nullptr;
    ASSERT_EQ(quorlix_clean_into(input.data(), input.size(), buffer.data(), buffer.size(), &c, &written, &report),
              QUORLIX_OK);
    // The raw pointer stays usable below because owned keeps the result alive until the helper
    // returns.
    ResultPtr owned = own(report);
    // Cut to the reported count, so the comparison checks the length as well as the bytes.
    buffer.resize(written);
    EXPECT_TRUE(buffer == want.output);
    EXPECT_EQ(quorlix_result_json(report), cli::toJSON(want.report));
}

// Three formats by five option sets: fifteen comparisons, each through both in-memory calls.
TEST(CInterface, CleansAsTheCxxInterfaceWithEveryOption) {
    for (const Bytes& sample : {samples::sampleJPEG(), samples::samplePNG(), samples::sampleWebP()})
        for (const CleanOptions& options : optionSets) expectSameAsCxx(sample, options);
}

TEST(CInterface, InfoGivesTheConsoleProgramsJSON) {
    for (const Bytes& sample : {samples::sampleJPEG(), samples::samplePNG(), samples::sampleWebP()}) {
        // The third argument picks the depth: 0 must match InfoBytes, and 1, below, must match
        // InfoBytesDetailed.
        ResultPtr quick = own(quorlix_info(sample.data(), sample.size(), 0, nullptr));
        ASSERT_EQ(quorlix_result_code(quick.get()), QUORLIX_OK);
        EXPECT_EQ(quorlix_result_json(quick.get()), cli::toJSON(InfoBytes(Context::Background(), sample).info));
        ResultPtr verbose = own(quorlix_info(sample.data(), sample.size(), 1, nullptr));
        ASSERT_EQ(quorlix_result_code(verbose.get()), QUORLIX_OK);
        EXPECT_EQ(quorlix_result_json(verbose.get()),
                  cli::toJSON(InfoBytesDetailed(Context::Background(), sample).info));
    }
}

// Findings come as the console program's -info -findings -json; a file
// that is no image is refused as the other calls refuse it.
TEST(CInterface, FindingsGiveTheConsoleProgramsJSON) {
    for (const Bytes& sample : {samples::sampleJPEG(), samples::samplePNG(), samples::sampleWebP()}) {
        ResultPtr found = own(quorlix_findings(sample.data(), sample.size(), nullptr));
        ASSERT_EQ(quorlix_result_code(found.get()), QUORLIX_OK);
        EXPECT_EQ(quorlix_result_json(found.get()), cli::toJSON(FindingsBytes(Context::Background(), sample).findings));
        // Two empty lists would also compare equal, so each sample must show at least one location
        // finding.
        EXPECT_NE(std::string(quorlix_result_json(found.get())).find("\"category\":\"location\""), std::string::npos);
    }
    ResultPtr refused = own(quorlix_findings("GIF", 3, nullptr));
    EXPECT_EQ(quorlix_result_code(refused.get()), QUORLIX_ERR_UNSUPPORTED);
    EXPECT_STREQ(quorlix_result_json(refused.get()), "");
    // A null pointer with a length other than zero is the caller's error and has a code of its
    // own, apart from the codes for bad content.
    ResultPtr misuse = own(quorlix_findings(nullptr, 3, nullptr));
    EXPECT_EQ(quorlix_result_code(misuse.get()), QUORLIX_ERR_MISUSE);
}

// A clock that jumps an hour at every reading: any deadline has passed by
// the first check.
std::atomic<int> hours{0};
// fetch_add returns the count before adding, so successive readings are 0 h, 1 h, 2 h and so on.
// Only the differences matter, which is why the counter can run on from one call to the next.
Context::Clock::time_point jumpingClock() noexcept {
    return Context::Clock::time_point(std::chrono::hours(hours.fetch_add(1)));
}

TEST(CInterface, BrokenInputsMapToTheirCodes) {
    using jpeg::concat;
    // Each segment carries 65533 bytes, the most a JPEG segment can hold, because its two-byte
    // length counts itself: 65533 + 2 = 65535. The loop ends only once the filler is longer than
    // C2PAReadLimit, so whatever follows it starts beyond that limit.
    Bytes filler;
    while (filler.size() <= C2PAReadLimit) jumbf::append(filler, jpeg::segment(jpeg::COM, Bytes(65533, 'x')));
    // Each packet of the manifest store gets an APP11 segment of its own, joined in packet order.
    Bytes manifest;
    for (const Bytes& p : jumbf::packets(jumbf::manifestStore(), 1, 65000))
        jumbf::append(manifest, jpeg::segment(jpeg::APP11, p));
    // No SOI here: the case that uses this puts SOI first, then the filler and the manifest, and
    // this last.
    const Bytes image = concat({jpeg::dqt(), jpeg::sof0(), jpeg::dht(), jpeg::sos(), jpeg::scanData(), jpeg::eoi()});
    const Bytes jpegSample = samples::sampleJPEG();
    const Bytes png = samples::samplePNG();
    Bytes webpChunkPastEnd = samples::sampleWebP();
    // The RIFF header takes 12 bytes and the chunk's name 4, so its little-endian size starts at
    // offset 16. Byte 17 is the second of its four bytes, and 0xFF there makes the size at least
    // 65280.
    webpChunkPastEnd[17] = 0xFF;  // the VP8X chunk's size

    // The one expected code holds for quorlix_clean and quorlix_clean_into alike.
    struct Case {
        const char* name;
        Bytes input;
        quorlix_code want;
    };
    // Empty input and files cut short after a known signature are malformed; bytes with no
    // supported signature are unsupported. The PNG cut at 20 bytes has its 8-byte signature, 8
    // bytes of chunk header and only 4 of IHDR's 13 data bytes.
    const std::vector<Case> cases = {
        {"empty", {}, QUORLIX_ERR_MALFORMED},
        {"text", jpeg::bytes("hello, world"), QUORLIX_ERR_UNSUPPORTED},
        {"GIF signature alone", jpeg::bytes("GIF"), QUORLIX_ERR_UNSUPPORTED},
        {"JPEG cut after SOI", {0xFF, 0xD8, 0xFF}, QUORLIX_ERR_MALFORMED},
        {"JPEG cut in a segment", Bytes(jpegSample.begin(), jpegSample.begin() + 40), QUORLIX_ERR_MALFORMED},
        {"PNG cut in IHDR", Bytes(png.begin(), png.begin() + 20), QUORLIX_ERR_MALFORMED},
        {"WebP chunk past the end", webpChunkPastEnd, QUORLIX_ERR_MALFORMED},
        {"manifest behind the reader's window", concat({jpeg::soi(), filler, manifest, image}),
         QUORLIX_ERR_METADATA_REMAINS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty case data() may be null. With length 0 that must still give the malformed
        // code, not the misuse code.
        ResultPtr r = own(quorlix_clean(c.input.data(), c.input.size(), nullptr));
        EXPECT_EQ(quorlix_result_code(r.get()), c.want) << quorlix_result_message(r.get());
        EXPECT_STRNE(quorlix_result_message(r.get()), "");
        EXPECT_EQ(dataOf(r.get()), Bytes{});
        // Starts at 1 so that the 0 checked below shows the call stored it.
        std::size_t written = 1;
        // Room for 64 bytes more than the input, so a short buffer cannot be the reason for the
        // failure. The null last argument declines the report.
        Bytes out(c.input.size() + 64);
        EXPECT_EQ(quorlix_clean_into(c.input.data(), c.input.size(), out.data(), out.size(), nullptr, &written,
                                     nullptr),
                  c.want);
        EXPECT_EQ(written, 0u);
    }

    // Over the size limit: refused before a byte is read.
    ResultPtr large = own(quorlix_clean(jpegSample.data(), QUORLIX_MAX_INPUT_BYTES + 1, nullptr));
    // The length passed is far larger than the sample behind the pointer, so this test itself
    // depends on the length being checked first. 536870912 is 512 × 1024 × 1024.
    EXPECT_EQ(quorlix_result_code(large.get()), QUORLIX_ERR_OTHER);
    EXPECT_STREQ(quorlix_result_message(large.get()), "input exceeds 536870912 bytes");

    // The caller's flag, set before the call, and a deadline that passes.
    const int canceled = 1;
    quorlix_options options = QUORLIX_OPTIONS_INIT;
    // The options hold a pointer to the flag, not its value, so the flag has to outlive the call.
    options.cancel = &canceled;
    ResultPtr r = own(quorlix_clean(jpegSample.data(), jpegSample.size(), &options));
    EXPECT_EQ(quorlix_result_code(r.get()), QUORLIX_ERR_CANCELED);
    EXPECT_STREQ(quorlix_result_message(r.get()), "context canceled");

    // The replaced clock serves both calls below and is taken out before any check runs, so it
    // does not reach later tests.
    setContextClock(&jumpingClock);
    quorlix_options timed = QUORLIX_OPTIONS_INIT;
    // One second against a clock that moves 3600 seconds per reading: the reading after the
    // deadline is set is already past it.
    timed.timeout_ms = 1000;
    ResultPtr late = own(quorlix_clean(jpegSample.data(), jpegSample.size(), &timed));
    ResultPtr lateInfo = own(quorlix_info(jpegSample.data(), jpegSample.size(), 1, &timed));
    setContextClock(nullptr);
    EXPECT_EQ(quorlix_result_code(late.get()), QUORLIX_ERR_DEADLINE);
    EXPECT_EQ(quorlix_result_code(lateInfo.get()), QUORLIX_ERR_DEADLINE);
}

// A flag set while the walk runs stops it: the walker of a PNG of many
// chunks checks its context at each one, and the clock here sets the flag
// once the walk has begun.
int flagToSet = 0;
std::atomic<int> readings{0};
// The counter starts at 0, so the fourth reading is the one that sees 3 and sets the flag. The
// returned instant never changes, so time cannot end the call. The flag is a plain int, as the C
// interface takes it, hence the builtin for an atomic store.
Context::Clock::time_point settingClock() noexcept {
    if (readings.fetch_add(1) == 3) __atomic_store_n(&flagToSet, 1, __ATOMIC_RELAXED);
    return Context::Clock::time_point{};
}

TEST(CInterface, CancelFlagIsPolledDuringTheWalk) {
    std::vector<Bytes> chunks = {png::ihdr(8, 8)};
    // Enough chunks to leave the walk many checks after the fourth reading of the clock.
    for (int i = 0; i < 2000; ++i) chunks.push_back(png::text("k", "v"));
    chunks.push_back(png::idatGray(8, 8, 0x80));
    chunks.push_back(png::iend());
    const Bytes input = png::file(chunks);

    quorlix_options options = QUORLIX_OPTIONS_INIT;
    options.cancel = &flagToSet;
    setContextClock(&settingClock);
    ResultPtr r = own(quorlix_clean(input.data(), input.size(), &options));
    setContextClock(nullptr);
    EXPECT_EQ(quorlix_result_code(r.get()), QUORLIX_ERR_CANCELED);
    // The flag starts at 0 and only the clock sets it, so more than three readings show that the
    // cancellation came during the call and not before it.
    EXPECT_GT(readings.load(), 3);
}

TEST(CInterface, CleanFileWritesWhatTheConsoleProgramWrites) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.jpg", samples::sampleJPEG());
    quorlix_options options = QUORLIX_OPTIONS_INIT;
    // The same choice as "-keep orientation" on the command line below; the two outputs are
    // comparable only while these agree.
    options.keep_orientation = 1;
    ResultPtr r = own(quorlix_clean_file((dir / "in.jpg").c_str(), (dir / "c.jpg").c_str(), &options));
    ASSERT_EQ(quorlix_result_code(r.get()), QUORLIX_OK) << quorlix_result_message(r.get());
    // The cleaned bytes go to the output file, and the result carries only the code and the
    // report.
    EXPECT_EQ(dataOf(r.get()), Bytes{});

    ConsoleOutcome console = runConsole({"quorlix", "-json", "-keep", "orientation", (dir / "in.jpg").string(),
                                         (dir / "console.jpg").string()});
    ASSERT_EQ(console.code, 0) << console.err;
    // The program ends its JSON with a newline, which the C result does not have.
    EXPECT_EQ(std::string(quorlix_result_json(r.get())) + "\n", console.out);
    EXPECT_TRUE(testfs::readFile(dir / "c.jpg") == testfs::readFile(dir / "console.jpg"));

    // A refused input leaves no output and no temporary file.
    testfs::writeFile(dir / "bad.jpg", {0xFF, 0xD8, 0xFF});
    ResultPtr bad = own(quorlix_clean_file((dir / "bad.jpg").c_str(), (dir / "never.jpg").c_str(), nullptr));
    EXPECT_EQ(quorlix_result_code(bad.get()), QUORLIX_ERR_MALFORMED);
    EXPECT_FALSE(testfs::fs::exists(dir / "never.jpg"));
    EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
    ResultPtr missing = own(quorlix_clean_file((dir / "gone.jpg").c_str(), (dir / "never.jpg").c_str(), nullptr));
    EXPECT_EQ(quorlix_result_code(missing.get()), QUORLIX_ERR_OTHER);

    // An output folder that does not exist: the message names the output
    // asked for, not the temporary file that could not be made beside it.
    const auto unmade = dir / "no folder" / "out.jpg";
    ResultPtr nowhere = own(quorlix_clean_file((dir / "in.jpg").c_str(), unmade.c_str(), nullptr));
    EXPECT_EQ(quorlix_result_code(nowhere.get()), QUORLIX_ERR_OTHER);
    EXPECT_EQ(std::string(quorlix_result_message(nowhere.get())),
              "open " + unmade.string() + ": No such file or directory");
}

// A file call that an operating system call ended carries that call's errno
// and path; other failures and successes carry none.
TEST(CInterface, CleanFileGivesTheErrnoOfAFailedSystemCall) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.jpg", samples::sampleJPEG());
    testfs::writeFile(dir / "bad.jpg", {0xFF, 0xD8, 0xFF});
    testfs::fs::create_directory(dir / "folder");
    const std::string in = (dir / "in.jpg").string();
    const std::string gone = (dir / "gone.jpg").string();
    const std::string noFolder = (dir / "none" / "out.jpg").string();
    const std::string folder = (dir / "folder").string();
    // An err of 0 goes with an empty path. For a missing output folder the path is that folder,
    // while the message checked in the test above names the output file.
    struct Case {
        const char* name;
        std::string input, output;
        quorlix_code code;
        int err;
        std::string path;
    } cases[] = {
        {"missing input", gone, (dir / "o1.jpg").string(), QUORLIX_ERR_OTHER, ENOENT, gone},
        {"output folder missing", in, noFolder, QUORLIX_ERR_OTHER, ENOENT, (dir / "none").string()},
        {"input is a folder", folder, (dir / "o2.jpg").string(), QUORLIX_ERR_OTHER, EISDIR, folder},
        {"malformed input", (dir / "bad.jpg").string(), (dir / "o3.jpg").string(), QUORLIX_ERR_MALFORMED, 0, ""},
        {"cleaned", in, (dir / "o4.jpg").string(), QUORLIX_OK, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultPtr r = own(quorlix_clean_file(c.input.c_str(), c.output.c_str(), nullptr));
        EXPECT_EQ(quorlix_result_code(r.get()), c.code) << quorlix_result_message(r.get());
        EXPECT_EQ(quorlix_result_errno(r.get()), c.err) << quorlix_result_message(r.get());
        EXPECT_EQ(std::string(quorlix_result_path(r.get())), c.path);
    }
    // Calls on memory carry no errno or path, and both accessors also accept a null result,
    // answering 0 and an empty string.
    ResultPtr memory = own(quorlix_clean("GIF", 3, nullptr));
    EXPECT_EQ(quorlix_result_errno(memory.get()), 0);
    EXPECT_STREQ(quorlix_result_path(memory.get()), "");
    EXPECT_EQ(quorlix_result_errno(nullptr), 0);
    EXPECT_STREQ(quorlix_result_path(nullptr), "");
}

// The bound saturates at SIZE_MAX instead of wrapping past it.
TEST(CInterface, CleanBoundSaturates) {
    quorlix_options keep = QUORLIX_OPTIONS_INIT;
    keep.keep_orientation = 1;
    quorlix_options plain = QUORLIX_OPTIONS_INIT;
    const std::size_t max = SIZE_MAX;
    // Keeping orientation adds 64; the plain options add nothing, and null options count as plain.
    // So max - 65 gives max - 1, max - 64 gives exactly max, and max - 63, which would wrap to 0,
    // stays at max.
    struct Case {
        std::size_t size;
        const quorlix_options* options;
        std::size_t want;
    } cases[] = {
        {0, &plain, 0},           {1000, &keep, 1064},         {max - 64, &keep, max},
        {max - 63, &keep, max},   {max, &keep, max},           {max, &plain, max},
        {max - 65, &keep, max - 1}, {max, nullptr, max},
    };
    for (const Case& c : cases) EXPECT_EQ(quorlix_clean_bound(c.size, c.options), c.want) << c.size;
    // Checks the same limit at compile time, which also requires CleanBound to stay constexpr.
    static_assert(CleanBound(SIZE_MAX, CleanOptions{.KeepOrientation = true}) == SIZE_MAX);
}

// Every file of the shared corpus: the C interface cleans it to the bytes
// the console program writes, or refuses it as the program does.
TEST(CInterface, CorpusCleansAsTheConsoleProgram) {
    if (!testfs::haveCorpus()) GTEST_SKIP() << "corpus not present";
    testfs::TempDir dir;
    // Counted so that a corpus folder with no files to clean fails at the end instead of passing
    // unseen.
    int files = 0;
    for (const auto& entry : testfs::fs::directory_iterator(testfs::corpusDir())) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        const Bytes input = testfs::readFile(entry.path());
        ResultPtr r = own(quorlix_clean(input.data(), input.size(), nullptr));
        const testfs::fs::path out = dir / "out";
        // The same output name serves every file, so the previous output is removed first;
        // otherwise it could be mistaken for this file's. Removing a file that is not there is no
        // error.
        testfs::fs::remove(out);
        ConsoleOutcome console = runConsole({"quorlix", entry.path().string(), out.string()});
        // Only the fact of a refusal is compared, not which code it has. A refused file skips the
        // option sets too.
        if (console.code != 0) {
            EXPECT_NE(quorlix_result_code(r.get()), QUORLIX_OK);
            continue;
        }
        ASSERT_EQ(quorlix_result_code(r.get()), QUORLIX_OK) << quorlix_result_message(r.get());
        EXPECT_TRUE(dataOf(r.get()) == testfs::readFile(out));
        // The program was compared with default options only; the option sets are checked against
        // the C++ interface.
        for (const CleanOptions& options : optionSets) expectSameAsCxx(input, options);
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quorlix
