// The file path of cleaning: inputs mapped or read without a copy, edit plans
// written into files by the kernel or from memory, and the verification pass
// that only plans its second cleaning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <numeric>

#include "engine/front.hpp"
#include "engine/internal.hpp"
#include "io/input_file.hpp"
#include "io/plan_writer.hpp"
#include "io/system_calls.hpp"
#include "io/verify_written.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"

namespace quorlix {
namespace {

using io::InputFile;
using io::PlanInput;
using io::RangeCopy;

// An open descriptor, closed at the end of the scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Bytes that differ at every offset within a page and from page to page.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const long PageSize = ::sysconf(_SC_PAGESIZE);

// ---- reading inputs ------------------------------------------------------------

TEST(InputFile, MapsRegularFilesAndReadsTheRest) {
    testfs::TempDir dir;
    const Bytes data = pattern(200000);
    testfs::writeFile(dir / "in.bin", data);
    testfs::writeFile(dir / "empty.bin", {});

    struct Case {
        const char* name;
        std::filesystem::path path;
        InputFile::Load load;
        bool mapped;
    };
    const std::vector<Case> cases = {
        {"regular file", dir / "in.bin", InputFile::Load::MapOrRead, true},
        {"regular file, read", dir / "in.bin", InputFile::Load::Read, false},
        {"empty file", dir / "empty.bin", InputFile::Load::MapOrRead, false},
        // Size 0 in the file system, content when read.
        {"proc file", "/proc/self/cmdline", InputFile::Load::MapOrRead, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFile file;
        unsigned mode = 0;
        ASSERT_FALSE(InputFile::open(c.path, file, c.load, &mode));
        Bytes expected;
        ASSERT_FALSE(readLimited(c.path, expected));
        EXPECT_EQ(Bytes(file.bytes().begin(), file.bytes().end()), expected);
        EXPECT_EQ(file.mapped(), c.mapped);
        EXPECT_EQ(file.fd() >= 0, c.mapped);
        EXPECT_EQ(mode, testfs::modeOf(c.path));
        EXPECT_FALSE(file.truncated());
    }
}

TEST(InputFile, ErrorsAreThoseOfReadingTheWholeFile) {
    testfs::TempDir dir;
    const std::filesystem::path big = dir / "big.bin";
    // A sparse file one byte over the limit.
    { Fd fd(::open(big.c_str(), O_WRONLY | O_CREAT, 0644)); ASSERT_EQ(::ftruncate(fd.fd, MaxInputBytes + 1), 0); }

    const std::vector<std::filesystem::path> paths = {dir / "missing.jpg", dir.path(), big};
    for (const auto& path : paths) {
        for (InputFile::Load load : {InputFile::Load::MapOrRead, InputFile::Load::Read}) {
            SCOPED_TRACE(path.string());
            Bytes unused;
            const Error expected = readLimited(path, unused);
            ASSERT_TRUE(expected);
            InputFile file;
            EXPECT_EQ(InputFile::open(path, file, load).message(), expected.message());
            EXPECT_TRUE(file.bytes().empty());
        }
    }
    InputFile file;
    const std::filesystem::path missing = dir / "missing.jpg";
    EXPECT_EQ(InputFile::openWritten(missing, file).message(),
              "open " + missing.string() + ": No such file or directory");
    EXPECT_EQ(InputFile::openWritten(big, file).message(), "input exceeds 536870912 bytes");
}

// Large files are read in two halves at once. A half that comes back short
// (the file was cut meanwhile) sends the reading back to the start, so the
// bytes are the file as it is; a failing read is the usual read error.
TEST(InputFile, LargeFilesAreReadInHalvesAtOnce) {
    testfs::TempDir dir;
    const std::filesystem::path path = dir / "large.bin";
    const Bytes content = pattern((std::size_t{16} << 20) + 12345);
    testfs::writeFile(path, content);

    struct Case {
        const char* name;
        ssize_t (*pread)(int, void*, size_t, off_t);
        const char* error;  // empty: the read succeeds
    };
    static std::size_t half;
    half = content.size() / 2;
    const Case cases[] = {
        {"both halves whole", io::realSystemCalls().pread, ""},
        {"short reads and interruptions",
         [](int fd, void* b, size_t n, off_t at) -> ssize_t {
             static std::atomic<int> calls{0};
             if (++calls % 3 == 0) return errno = EINTR, -1;
             return ::pread(fd, b, n < 100000 ? n : 100000, at);
         },
         ""},
        {"the second half ends early",
         [](int fd, void* b, size_t n, off_t at) -> ssize_t {
             if (static_cast<std::size_t>(at) >= half) return 0;
             return ::pread(fd, b, n, at);
         },
         ""},
        {"a read fails", [](int, void*, size_t, off_t) -> ssize_t { return errno = EIO, -1; }, "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const io::SystemCalls saved = io::systemCalls();
        io::systemCalls().pread = c.pread;
        InputFile file;
        const Error err = InputFile::open(path, file, InputFile::Load::Read);
        io::systemCalls() = saved;
        if (*c.error != 0) {
            EXPECT_EQ(err.message(), "read " + path.string() + ": " + c.error);
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        EXPECT_TRUE(std::equal(file.bytes().begin(), file.bytes().end(), content.begin(), content.end()));
    }
}

// A buffer read into before is read into again when the next file fits, and
// replaced when it does not; either way the bytes are the new file's.
TEST(InputFile, ReadBufferServesTheNextFile) {
    testfs::TempDir dir;
    const Bytes big = pattern(300000), small = text("small file"), bigger = pattern(400001);
    testfs::writeFile(dir / "big", big);
    testfs::writeFile(dir / "small", small);
    testfs::writeFile(dir / "bigger", bigger);
    InputFile file;
    ASSERT_FALSE(InputFile::open(dir / "big", file, InputFile::Load::Read));
    const std::uint8_t* buffer = file.bytes().data();
    ASSERT_FALSE(InputFile::openWritten(dir / "small", file, InputFile::Load::Read));
    EXPECT_EQ(file.bytes().data(), buffer);
    EXPECT_EQ(Bytes(file.bytes().begin(), file.bytes().end()), small);
    ASSERT_FALSE(InputFile::openWritten(dir / "bigger", file, InputFile::Load::Read));
    EXPECT_EQ(Bytes(file.bytes().begin(), file.bytes().end()), bigger);
    // A failed read leaves no bytes behind.
    EXPECT_TRUE(InputFile::openWritten(dir.path(), file, InputFile::Load::Read));
    EXPECT_TRUE(file.bytes().empty());
}

// Another process cutting the file short while it is mapped: the pages past
// the new end read as zeros instead of ending the process, and the file
// says so.
TEST(InputFile, TruncationUnderTheMappingIsNoticed) {
    testfs::TempDir dir;
    const auto size = static_cast<std::size_t>(PageSize) * 4;
    const Bytes data = pattern(size);
    testfs::writeFile(dir / "in.bin", data);
    InputFile file;
    ASSERT_FALSE(InputFile::open(dir / "in.bin", file));
    ASSERT_TRUE(file.mapped());
    EXPECT_EQ(file.bytes()[size - 1], data[size - 1]);

    ASSERT_EQ(::truncate((dir / "in.bin").c_str(), PageSize + 10), 0);
    const ByteView bytes = file.bytes();
    EXPECT_EQ(bytes[5], data[5]);
    EXPECT_FALSE(file.truncated());
    EXPECT_EQ(bytes[3 * PageSize + 1], 0);
    EXPECT_EQ(bytes[size - 1], 0);
    EXPECT_TRUE(file.truncated());
    EXPECT_EQ(bytes[5], data[5]);

    // A new mapping of the same slot starts with a clean record.
    file.release();
    ASSERT_FALSE(InputFile::open(dir / "in.bin", file));
    EXPECT_FALSE(file.truncated());
    EXPECT_EQ(file.bytes().size(), static_cast<std::size_t>(PageSize) + 10);
}

// ---- writing plans --------------------------------------------------------------

struct PlanCase {
    const char* name;
    EditPlan plan;
};

std::vector<PlanCase> planCases(std::size_t inputSize) {
    std::vector<PlanCase> cases;
    auto add = [&](const char* name, auto build) {
        EditPlan plan;
        build(plan);
        cases.push_back({name, std::move(plan)});
    };
    add("nothing", [](EditPlan&) {});
    add("identity", [&](EditPlan& p) { p.keep(0, inputSize); });
    add("empty ranges between pieces", [&](EditPlan& p) {
        p.keep(0, 0);
        p.insert(text("head"));
        p.keep(100, 0);
        p.keep(100, inputSize - 100);
        p.keep(inputSize, 0);
    });
    add("patches at both ends", [&](EditPlan& p) {
        p.keep(0, inputSize);
        p.patch(0, text("RIFF"));
        p.patch(inputSize - 3, text("end"));
    });
    add("ranges out of order, repeated, small and large", [&](EditPlan& p) {
        p.keep(inputSize - 70000, 70000);
        p.keep(10, 3);
        p.keep(0, 100000);
        p.keep(0, 100000);
        p.insert(text("tail"));
    });
    add("stashed literals placed out of order", [&](EditPlan& p) {
        const std::size_t first = p.stash(70000), second = p.stash(5);
        std::fill_n(p.stashed(first, 70000).begin(), 70000, std::uint8_t{'a'});
        std::copy_n("bcdef", 5, p.stashed(second, 5).begin());
        p.insert(text("head"));
        p.insertStashed(second, 5);
        p.keep(0, 1000);
        p.insertStashed(first, 70000);
    });
    add("zeros, small and larger than one block", [&](EditPlan& p) {
        p.zeros(3);
        p.keep(0, 80000);
        p.zeros(200000);
        p.keep(80000, inputSize - 80000);
        p.patch(80001, text("x"));
    });
    return cases;
}

TEST(PlanWriter, WritesWhatMaterialiseBuilds) {
    testfs::TempDir dir;
    const Bytes data = pattern(300000);
    testfs::writeFile(dir / "in.bin", data);
    InputFile input;
    ASSERT_FALSE(InputFile::open(dir / "in.bin", input));
    // The kernel cannot copy from a device: the memory path takes over.
    Fd device(::open("/dev/zero", O_RDONLY | O_CLOEXEC));

    struct Source {
        const char* name;
        int fd;
        RangeCopy copy;
    };
    const std::vector<Source> sources = {
        {"kernel copy", input.fd(), RangeCopy::Kernel},
        {"memory", input.fd(), RangeCopy::Memory},
        {"no descriptor", -1, RangeCopy::Kernel},
        {"kernel copy refused", device.fd, RangeCopy::Kernel},
    };
    for (const PlanCase& c : planCases(data.size())) {
        for (const Source& s : sources) {
            SCOPED_TRACE(std::string(c.name) + ", " + s.name);
            const std::filesystem::path out = dir / "out.bin";
            std::filesystem::remove(out);
            Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_GE(fd.fd, 0);
            const Error err = io::writePlan(fd.fd, out, c.plan, PlanInput{input.bytes(), s.fd}, s.copy);
            ASSERT_FALSE(err) << err.message();
            EXPECT_EQ(testfs::readFile(out), c.plan.materialize(data));
        }
    }
}

TEST(PlanWriter, FailuresOfTheOutputAreWriteErrors) {
    const Bytes data = pattern(100000);
    EditPlan plan;
    plan.keep(0, data.size());
    plan.patch(0, text("A"));
    for (RangeCopy copy : {RangeCopy::Kernel, RangeCopy::Memory}) {
        // A full device; a descriptor open for reading only.
        Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(io::writePlan(full.fd, "/dev/full", plan, PlanInput{data, -1}, copy).message(),
                  "write /dev/full: No space left on device");
        testfs::TempDir dir;
        testfs::writeFile(dir / "in.bin", data);
        InputFile input;
        ASSERT_FALSE(InputFile::open(dir / "in.bin", input));
        Fd readOnly(::open((dir / "in.bin").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(io::writePlan(readOnly.fd, "x", plan, PlanInput{input.bytes(), input.fd()}, copy).message(),
                  "write x: Bad file descriptor");
    }
}

// The input cut short after it was mapped and planned: a plan whose kept
// range runs past the new end cannot be written, by either path, and says so
// instead of writing a short or zero-filled output as if it were complete.
TEST(PlanWriter, InputEndingInsideAKeptRange) {
    const std::size_t size = 300000;
    for (RangeCopy copy : {RangeCopy::Kernel, RangeCopy::Memory}) {
        testfs::TempDir dir;
        testfs::writeFile(dir / "in.bin", pattern(size));
        InputFile input;
        ASSERT_FALSE(InputFile::open(dir / "in.bin", input));
        EditPlan plan;
        plan.insert(text("head"));
        plan.keep(0, size);
        ASSERT_EQ(::truncate((dir / "in.bin").c_str(), 100000), 0);

        Fd fd(::open((dir / "out.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const Error err = io::writePlan(fd.fd, dir / "out.bin", plan, PlanInput{input.bytes(), input.fd()}, copy);
        EXPECT_TRUE(err.is(io::ErrInputChanged)) << err.message();
    }
}

// Plans keep their pieces packed: every distance and length a piece can
// have, forward and back, small and over a block's worth of pieces, gives
// back the bytes the pieces stand for, however they are read out, and
// written through into a buffer as they are planned.
TEST(EditPlan, PackedPiecesGiveBackWhatWasPlanned) {
    const Bytes data = pattern(300000);
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const std::size_t lengths[] = {1, 2, 5, 6, 7, 8, 127, 134, 135, 200, 16384, 20000};
    EditPlan plan;
    Bytes want;
    Bytes through(16 << 20);
    plan.writeThrough(data, through);
    std::size_t end = 0;  // of the last range kept
    for (int i = 0; i < 40000; ++i) {
        const std::size_t length = next(16) == 0 ? lengths[next(std::size(lengths))] : 1 + next(7);
        switch (next(8)) {
            case 0: {
                const Bytes bytes(length % 300 + 1, static_cast<std::uint8_t>(i));
                plan.insert(bytes);
                want.insert(want.end(), bytes.begin(), bytes.end());
                break;
            }
            case 1:
                plan.zeros(length);
                want.insert(want.end(), length, 0);
                break;
            default: {
                // Mostly just after the last range, as walkers skip what
                // they drop; sometimes far off, or before it.
                std::size_t offset = end + next(9);
                if (next(6) == 0) offset = next(static_cast<std::uint32_t>(data.size()));
                offset = std::min(offset, data.size() - 1);
                const std::size_t n = std::min(length, data.size() - offset);
                plan.keep(offset, n);
                want.insert(want.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                            data.begin() + static_cast<std::ptrdiff_t>(offset + n));
                end = offset + n;
            }
        }
        if (i % 4000 == 3999) {
            const std::size_t at = next(static_cast<std::uint32_t>(want.size() - 10));
            const Bytes bytes = text("patched!");
            plan.patch(at, bytes);
            std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    ASSERT_EQ(plan.outputSize(), want.size());
    ASSERT_GT(plan.pieces().size(), 20000u);
    EXPECT_TRUE(plan.materialize(data) == want);
    Bytes into(want.size());
    plan.materializeInto(data, into);
    EXPECT_TRUE(into == want);
    ASSERT_TRUE(plan.writtenThrough());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), through.begin()));
    std::size_t total = 0, count = 0;
    for (const EditPlan::Piece p : plan.pieces()) {
        total += p.length;
        ++count;
    }
    EXPECT_EQ(total, want.size());
    EXPECT_EQ(count, plan.pieces().size());
}

// A plan that outgrows its write-through buffer stops writing into it.
TEST(EditPlan, StashedBytesAreWrittenOnceAndPlacedLater) {
    // A container cleans a file inside straight into its plan, then places
    // it after headers it writes later, and one stash may come before
    // another in the output.
    const Bytes input = text("INPUT");
    EditPlan plan;
    const std::size_t photo = plan.stash(3);
    std::copy_n("JPG", 3, plan.stashed(photo, 3).begin());
    const std::size_t doc = plan.stash(3);
    std::copy_n("DOC", 3, plan.stashed(doc, 3).begin());
    plan.insert(text("<h>"));
    plan.insertStashed(doc, 3);
    plan.keep(1, 3);
    plan.insert(text("<h>"));
    plan.insertStashed(photo, 3);
    EXPECT_EQ(plan.outputSize(), 15u);
    const Bytes out = plan.materialize(input);
    EXPECT_EQ(std::string(out.begin(), out.end()), "<h>DOCNPU<h>JPG");
}

TEST(EditPlan, WritesThroughOnlyWhatFits) {
    const Bytes data = pattern(100);
    Bytes buffer(20, 0xEE);
    EditPlan plan;
    plan.keep(0, 10);
    plan.writeThrough(data, std::span(buffer).first(16));
    EXPECT_TRUE(plan.writtenThrough());
    plan.insert(text("abcd"));
    plan.patch(2, text("x"));
    EXPECT_TRUE(plan.writtenThrough());
    plan.keep(50, 3);
    EXPECT_FALSE(plan.writtenThrough());
    plan.zeros(1);
    EXPECT_FALSE(plan.writtenThrough());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 14, plan.materialize(data).begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + 14, buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

// ---- the verification pass ---------------------------------------------------------

TEST(EditPlan, ReproducesItsInputWithoutBeingTheIdentity) {
    const Bytes data = text(std::string_view("RIFF\x04\0\0\0WEBPdata", 16));
    struct Case {
        const char* name;
        std::function<void(EditPlan&)> build;
        bool reproduces;
    };
    const std::vector<Case> cases = {
        {"identity", [&](EditPlan& p) { p.keep(0, data.size()); }, true},
        {"size rewritten with its own value",
         [&](EditPlan& p) {
             p.keep(0, data.size());
             p.patch(4, Bytes{4, 0, 0, 0});
         },
         true},
        {"zeros over zeros", [&](EditPlan& p) { p.keep(0, 5), p.zeros(3), p.keep(8, data.size() - 8); }, true},
        {"same bytes from elsewhere",
         [&](EditPlan& p) {
             p.keep(0, 5);
             p.keep(6, 2);
             p.keep(7, data.size() - 7);
         },
         true},
        {"one byte changed",
         [&](EditPlan& p) {
             p.keep(0, data.size());
             p.patch(4, Bytes{5});
         },
         false},
        {"shorter", [&](EditPlan& p) { p.keep(0, data.size() - 1); }, false},
        {"longer", [&](EditPlan& p) { p.keep(0, data.size()), p.zeros(1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditPlan plan;
        c.build(plan);
        EXPECT_EQ(plan.reproduces(data), c.reproduces);
        EXPECT_EQ(plan.reproduces(data), plan.materialize(data) == data);
    }
}

TEST(VerifyWritten, PlansTheSecondCleaningOfTheFile) {
    testfs::TempDir dir;
    const Context ctx = Context::Background();
    const CleanOptions none;
    for (const Bytes& sample : {samples::sampleJPEG(), samples::samplePNG(), samples::sampleWebP()}) {
        CleanResult clean = Clean(ctx, sample);
        ASSERT_FALSE(clean.error);
        testfs::writeFile(dir / "clean", clean.output);
        EXPECT_FALSE(io::verifyWritten(ctx, dir / "clean", none));

        // Left with its metadata, the file fails with what remains.
        testfs::writeFile(dir / "dirty", sample);
        const Error err = io::verifyWritten(ctx, dir / "dirty", none);
        EXPECT_TRUE(err.is(ErrMetadataRemains));
        const std::string removed = std::to_string(sample.size() - clean.output.size()) + " bytes)";
        EXPECT_EQ(err.message().rfind("post-clean verification failed: a second pass would remove ", 0), 0u)
            << err.message();
        EXPECT_EQ(err.message().substr(err.message().size() - removed.size()), removed) << err.message();
    }

    testfs::writeFile(dir / "bad", text("\xFF\xD8\xFF"));
    const Error bad = io::verifyWritten(ctx, dir / "bad", none);
    EXPECT_EQ(bad.message(), "post-clean verification failed: " + Clean(ctx, text("\xFF\xD8\xFF")).error.message());
    EXPECT_TRUE(bad.is(ErrMalformedImage));
    EXPECT_EQ(io::verifyWritten(ctx, dir / "gone", none).message(),
              "open " + (dir / "gone").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quorlix
