/*
 * Checks the way from raw bytes or a path to a cleaned result: telling formats apart, refusing
 * ended contexts and oversized input, reading with a limit, comparing paths and replacing the
 * output in one step. The tests of single steps come first, then those of the file calls that join
 * them. Many share one small WebP image that carries an EXIF chunk. File tests work in temporary
 * directories of their own, and one of them moves the working directory of the whole process, so
 * it has to put it back.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/front.hpp"
#include "engine/internal.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

using namespace std::string_view_literals;

// Takes a string_view so that zero bytes can be part of the input. The sv suffix matters for
// these: "II*\0"sv gives four bytes, while the plain literal would end at the zero and give three.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A 2 by 2 image with a single EXIF chunk, which is what the later checks for removed EXIF and a
// WebP chunk count of 1 rest on.
const Bytes kWebP = webp::file({webp::vp8lSolid(2, 2, 0xff102030), webp::chunk("EXIF", bytesOf("II*\0"sv))});

// Cleaning and inspection have separate expected errors because they can disagree on the same
// bytes: a lone FF D8 cannot be cleaned for want of an EOI, yet it is inspected without error.
struct DispatchCase {
    const char* name;
    Bytes input;
    const char* cleanError;  // "" for success
    const char* infoError;
    // It is enough that one of the two calls succeeds: for a lone FF D8, "jpeg" is checked on the
    // inspections only.
    Format format;           // of a successful result
};

TEST(Dispatch, RecognisesFormatsBySignature) {
    const char* unsupported = "unsupported image format: magic bytes not recognized";
    // A signature has to be there in full: 7 of the 8 PNG bytes or 11 of the 12 WebP bytes are not
    // recognised. The four size bytes after RIFF may hold anything, and a WebP header without
    // chunks still cleans.
    const std::vector<DispatchCase> cases = {
        {"empty", {}, "malformed image: empty input", "malformed image: empty input", ""},
        {"lone FF", {0xFF}, unsupported, unsupported, ""},
        {"FF D8 reaches the JPEG walker", {0xFF, 0xD8}, "malformed image: missing EOI", "", "jpeg"},
        {"7 bytes of the PNG signature", bytesOf("\x89PNG\r\n\x1a"), unsupported, unsupported, ""},
        {"PNG signature alone", bytesOf("\x89PNG\r\n\x1a\n"), "malformed image: missing IHDR/IEND", "", "png"},
        {"RIFF any WEBP", bytesOf("RIFF\x01\x02\x03\x04WEBP"), "", "", "webp"},
        {"RIFF any WEBX", bytesOf("RIFF\x01\x02\x03\x04WEBX"), unsupported, unsupported, ""},
        {"11 bytes of WebP", bytesOf("RIFF\x01\x02\x03\x04WEB"), unsupported, unsupported, ""},
        {"text", bytesOf("hello, world"), unsupported, unsupported, ""},
    };
    const Context ctx = Context::Background();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanResult clean = Clean(ctx, c.input);
        EXPECT_EQ(clean.error.message(), c.cleanError);
        // A failed cleaning hands back neither a partly filled report nor any output.
        if (clean.error) {
            EXPECT_EQ(clean.report, Report{});
            EXPECT_TRUE(clean.output.empty());
        } else {
            EXPECT_EQ(clean.report.Format, c.format);
        }
        InfoResult info = InfoBytes(ctx, c.input);
        // The plain and the detailed inspection have to agree on error and format for every input.
        DetailedInfoResult detailed = InfoBytesDetailed(ctx, c.input);
        EXPECT_EQ(info.error.message(), c.infoError);
        EXPECT_EQ(detailed.error.message(), c.infoError);
        EXPECT_EQ(info.info.Format, info.error ? "" : c.format);
        EXPECT_EQ(detailed.info.Format, detailed.error ? "" : c.format);
        if (info.error) {
            EXPECT_EQ(info.info, Info{});
        }
    }
}

// The kind can be tested apart from the message, which adds detail such as "empty input" to it.
TEST(Dispatch, ErrorKinds) {
    const Context ctx = Context::Background();
    EXPECT_TRUE(Clean(ctx, {}).error.is(ErrMalformedImage));
    EXPECT_TRUE(Clean(ctx, bytesOf("nope")).error.is(ErrUnsupportedImage));
}

// Empty and unknown input would give errors of their own, so getting ErrCanceled for them shows
// that the context is looked at before the bytes.
TEST(Dispatch, EndedContextComesFirst) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(Clean(ctx, {}).error, ErrCanceled);
    EXPECT_EQ(InfoBytes(ctx, kWebP).error, ErrCanceled);
    EXPECT_EQ(InfoBytesDetailed(ctx, bytesOf("nope")).error, ErrCanceled);

    // The deadline lies one second in the past, so the context has ended before the first call and
    // the test need not wait.
    auto [late, release] = Context::WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(Clean(late, kWebP).error, ErrDeadlineExceeded);
    release();
}

// A zero-filled anonymous mapping: address space only, no memory is touched
// beyond the pages the walkers read.
class BigBuffer {
public:
    explicit BigBuffer(std::size_t size) : size_(size) {
        // MAP_NORESERVE asks for no swap space to be set aside for the mapping, which is more than
        // 512 MiB long.
        data_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~BigBuffer() {
        // A failed mmap returns MAP_FAILED, not null, and there is then nothing to unmap.
        if (data_ != MAP_FAILED) ::munmap(data_, size_);
    }
    bool ok() const { return data_ != MAP_FAILED; }
    std::uint8_t* data() { return static_cast<std::uint8_t*>(data_); }
    // The view borrows the mapping and must not outlive this object.
    ByteView view() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

private:
    void* data_;
    std::size_t size_;
};

TEST(Dispatch, SizeLimitIsInclusive) {
    // The limit of 536870912 bytes is 512 * 1024 * 1024. The buffer is one byte longer, so the
    // same memory serves for the first refused size and the last accepted one.
    const std::size_t limit = static_cast<std::size_t>(MaxInputBytes);
    BigBuffer big(limit + 1);
    ASSERT_TRUE(big.ok());
    big.data()[0] = 0xFF;
    big.data()[1] = 0xD8;
    const Context ctx = Context::Background();
    EXPECT_EQ(Clean(ctx, big.view()).error.message(), "input exceeds 536870912 bytes");
    EXPECT_EQ(InfoBytes(ctx, big.view()).error.message(), "input exceeds 536870912 bytes");
    // Exactly the limit reaches the JPEG walker, which stops at byte 2.
    EXPECT_EQ(Clean(ctx, big.view().first(limit)).error.message(), "malformed image: expected marker at 2");
}

TEST(ReadLimited, OversizedFileIsRefusedBeforeReading) {
    testfs::TempDir dir;
    const auto path = dir / "sparse.jpg";
    testfs::writeFile(path, {0xFF, 0xD8});
    // Growing the two-byte file this way sets its size without writing the data.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(MaxInputBytes) + 1);
    // Unreadable as well: a refusal that tried to read would report that.
    ::chmod(path.c_str(), 0);
    Bytes data;
    Error err = readLimited(path, data);
    EXPECT_EQ(err.message(), "input exceeds 536870912 bytes");
    // Too large is a kind of its own: callers must not take it for a damaged image.
    EXPECT_FALSE(err.is(ErrMalformedImage));
    EXPECT_TRUE(data.empty());
}

// A device gives a size of 0 and bytes without end: the reading stops at
// the limit instead of filling the memory.
TEST(ReadLimited, EndlessInputStopsAtTheLimit) {
    if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
    Bytes data;
    EXPECT_EQ(readLimited("/dev/zero", data).message(), "input exceeds 536870912 bytes");
    EXPECT_TRUE(data.empty());
}

TEST(ReadLimited, SystemErrorsNameOperationAndPath) {
    testfs::TempDir dir;
    Bytes data;
    const auto missing = dir / "missing.jpg";
    // A missing path already fails at stat. A directory passes that step and fails only when it is
    // read, hence the other operation in the message.
    EXPECT_EQ(readLimited(missing, data).message(), "stat " + missing.string() + ": No such file or directory");
    EXPECT_EQ(readLimited(dir.path(), data).message(), "read " + dir.path().string() + ": Is a directory");
}

TEST(SamePath, ComparesCleanedAbsolutePaths) {
    const auto cwd = std::filesystem::current_path();
    struct Case {
        std::string a, b;
        bool same;
    };
    // The comparison goes by names, as none of these files is created here. Relative names count
    // from the working directory, dots and double slashes are resolved, and a difference in case
    // makes two paths.
    const std::vector<Case> cases = {
        {"photo.jpg", "./photo.jpg", true},
        {"photo.jpg", (cwd / "photo.jpg").string(), true},
        {"a/../photo.jpg", "photo.jpg", true},
        {"a//b/./c.jpg", "a/b/c.jpg", true},
        {"photo.jpg", "Photo.jpg", false},
        {"photo.jpg", "photo.jpeg", false},
        {"a/photo.jpg", "b/photo.jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

using testfs::Umask;

TEST(WriteAtomic, WritesWithExactModeWhateverTheUmask) {
    // Creating the file with mode 0644 would not be enough: a umask of 077 would leave 0600, and
    // 0777 would leave no permissions at all.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        Umask um(mask);
        testfs::TempDir dir;
        const auto out = dir / "out.bin";
        testfs::writeFile(out, {1, 2, 3, 4, 5, 6});  // replaced as a whole
        ASSERT_FALSE(writeAtomic(out, kWebP, 0644)) << mask;
        EXPECT_EQ(testfs::readFile(out), kWebP);
        EXPECT_EQ(testfs::modeOf(out), 0644u) << mask;
        EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
    }
}

TEST(WriteAtomic, FailureLeavesNothingBehind) {
    testfs::TempDir dir;
    // Missing directory: the temporary file cannot be created.
    Error err = writeAtomic(dir / "no/such/dir/out.jpg", kWebP, 0644);
    ASSERT_TRUE(err);
    // The message names the output asked for, not the temporary file.
    EXPECT_EQ(err.message(), "open " + (dir / "no/such/dir/out.jpg").string() + ": No such file or directory");

    // The target is a non-empty directory: the rename fails, the temporary
    // file goes, the directory stays.
    std::filesystem::create_directory(dir / "target");
    testfs::writeFile(dir / "target" / "keep", {1});
    // This failure comes after the temporary file was made, unlike the one above, so it is the
    // case that tests the removal.
    err = writeAtomic(dir / "target", kWebP, 0644);
    ASSERT_TRUE(err);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target"));
    EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
}

TEST(CleanFile, WritesCleanedOutputAndReport) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    CleanFileResult r = CleanFile(Context::Background(), dir / "in.webp", dir / "out.webp");
    ASSERT_FALSE(r.error) << r.error.message();
    Bytes out = testfs::readFile(dir / "out.webp");
    EXPECT_EQ(r.report.Format, "webp");
    // The sizes in the report are those of the input and of the file really on disk.
    EXPECT_EQ(r.report.InputBytes, static_cast<std::int64_t>(kWebP.size()));
    EXPECT_EQ(r.report.OutputBytes, static_cast<std::int64_t>(out.size()));
    EXPECT_TRUE(r.report.Removed.EXIF);
    EXPECT_EQ(testfs::modeOf(dir / "out.webp"), 0644u);
    EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
}

TEST(CleanFile, Failures) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    testfs::writeFile(dir / "bad.bin", bytesOf("not an image"));
    const auto cwd = std::filesystem::current_path();
    // Relative names are needed here, both to spell one file in two ways and to have messages such
    // as "stat none.webp" without the temporary directory in them.
    std::filesystem::current_path(dir.path());
    struct Case {
        const char* name;
        std::filesystem::path in, out;
        std::string message;
    };
    // The bad.bin row fixes the order of the checks: input and output are the same file there, but
    // the format error is the one reported.
    const std::vector<Case> cases = {
        {"same file by two names", "in.webp", "./in.webp", "input and output paths must differ"},
        {"same file, but the input fails to clean first", "bad.bin", "./bad.bin",
         "unsupported image format: magic bytes not recognized"},
        {"missing input", "none.webp", "out.webp", "stat none.webp: No such file or directory"},
        {"input is a directory", ".", "out.webp", "read .: Is a directory"},
        // Paths that differ but lead to the input through links.
        {"through a link to the directory", "in.webp", "here/in.webp", "input and output paths must differ"},
        {"output a link to the input", "in.webp", "link.webp", "input and output paths must differ"},
        {"input a link to the output", "link.webp", "in.webp", "input and output paths must differ"},
    };
    // The link points at its own directory, so here/in.webp is in.webp again under a path that
    // differs as text.
    std::filesystem::create_directory_symlink(".", "here");
    std::filesystem::create_symlink("in.webp", "link.webp");
    for (const auto& c : cases) {
        CleanFileResult r = CleanFile(Context::Background(), c.in, c.out);
        EXPECT_EQ(r.error.message(), c.message) << c.name;
        EXPECT_EQ(r.report, Report{}) << c.name;
    }
    // The inputs are compared byte for byte because several outputs above lead back to them, and a
    // write through a link would have replaced the image.
    EXPECT_EQ(testfs::readFile("in.webp"), kWebP);
    EXPECT_EQ(testfs::readFile("bad.bin"), bytesOf("not an image"));
    EXPECT_FALSE(std::filesystem::exists("out.webp"));

    // An output directory that does not exist is an error; it is not created on the way.
    CleanFileResult r = CleanFile(Context::Background(), "in.webp", "missing/out.webp");
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(std::filesystem::exists("missing"));
    EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
    // The working directory belongs to the whole process, so later tests need the old one back,
    // and it has to be left before the temporary directory goes.
    std::filesystem::current_path(cwd);
}

TEST(InfoFile, ReadsThenInspects) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    InfoResult info = InfoFile(Context::Background(), dir / "in.webp");
    ASSERT_FALSE(info.error) << info.error.message();
    EXPECT_TRUE(info.info.HasEXIF);
    EXPECT_EQ(info.info.WebPChunks, 1);

    DetailedInfoResult missing = InfoFileDetailed(Context::Background(), dir / "none");
    EXPECT_NE(missing.error.message().find("No such file or directory"), std::string::npos);
    // A failed read leaves the details at their default values.
    EXPECT_EQ(missing.info, DetailedInfo{});
}

}  // namespace
}  // namespace quorlix
