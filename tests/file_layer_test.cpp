// The file layer under faults: permissions of outputs, links, system calls
// that fail or do part of their work, a full or read-only file system, and
// signals arriving while an output is being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console_run.hpp"
#include "engine/front.hpp"
#include "io/signals.hpp"
#include "io/system_calls.hpp"
#include "jpeg_builder.hpp"
#include "quorlix/signals.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

const Bytes kWebP = webp::file({webp::vp8lSolid(2, 2, 0xff102030), webp::chunk("EXIF", jpeg::bytes(std::string_view("II*\0\x08\0\0\0", 8)))});
const Bytes kOld = {'o', 'l', 'd'};

using testfs::Umask;

// Replaces entries of the system call table for one scope.
class SystemCallsOverride {
public:
    SystemCallsOverride() : saved_(io::systemCalls()) {}
    ~SystemCallsOverride() { io::systemCalls() = saved_; }
    io::SystemCalls& calls() { return io::systemCalls(); }

private:
    io::SystemCalls saved_;
};

// ---- permissions --------------------------------------------------------------

TEST(OutputMode, InputBitsAndUmaskNarrowIt) {
    struct Case {
        unsigned inputMode;
        mode_t umask;
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {0644, 022, 0644}, {0644, 077, 0600}, {0644, 0, 0644},  //
        {0600, 022, 0600}, {0600, 077, 0600}, {0600, 0, 0600},  //
        {0640, 022, 0640}, {0640, 077, 0600}, {0640, 0, 0640},  //
        {0444, 022, 0444}, {0444, 077, 0400}, {0444, 0, 0444},  //
        {0755, 0, 0644},   {0777, 002, 0644},                   // execute bits never appear
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "input " << c.inputMode << " umask " << c.umask);
        testfs::TempDir dir;
        testfs::writeFile(dir / "in.webp", kWebP);
        ::chmod((dir / "in.webp").c_str(), c.inputMode);
        // An existing output is replaced, its own bits with it.
        testfs::writeFile(dir / "out.webp", kOld);
        ::chmod((dir / "out.webp").c_str(), 0666);
        Umask um(c.umask);
        EXPECT_EQ(io::processUmask(), static_cast<unsigned>(c.umask));
        CleanFileResult r = CleanFile(Context::Background(), dir / "in.webp", dir / "out.webp");
        ASSERT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(testfs::modeOf(dir / "out.webp"), c.expected);
        EXPECT_EQ(testfs::modeOf(dir / "in.webp"), c.inputMode);
    }
}

// ---- links --------------------------------------------------------------------

// Replacing a hard link replaces one name of the file; the input keeps its
// name and content. A path that leads to the input's own entry is refused.
TEST(CleanFileLinks, HardLinksAreCleanedIntoLinksToTheEntryRefused) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "a.webp", kWebP);
    fs::create_hard_link(dir / "a.webp", dir / "h.webp");
    fs::create_directory_symlink(".", dir / "here");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink("..", dir / "sub" / "up");
    struct Case {
        const char* name;
        fs::path out;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"hard link", dir / "h.webp", false},
        {"hard link through a link to the folder", dir / "here" / "h.webp", false},
        {"the input through a link to the folder", dir / "here" / "a.webp", true},
        {"the input through a link to the parent", dir / "sub" / "up" / "a.webp", true},
    };
    const Bytes cleaned = Clean(Context::Background(), kWebP).output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refused) {
            fs::remove(dir / "h.webp");
            fs::create_hard_link(dir / "a.webp", dir / "h.webp");
        }
        CleanFileResult r = CleanFile(Context::Background(), dir / "a.webp", c.out);
        EXPECT_EQ(r.error.message(), c.refused ? "input and output paths must differ" : "");
        EXPECT_EQ(testfs::readFile(dir / "a.webp"), kWebP);
        if (!c.refused) {
            EXPECT_EQ(testfs::readFile(dir / "h.webp"), cleaned);
            EXPECT_EQ(fs::hard_link_count(dir / "a.webp"), 1u);
        }
    }
}

// ---- faults in the system calls -------------------------------------------------

// The path a fake open or read fails on, and a countdown of the calls that
// still succeed before a fault.
std::string faultPath;
int callsBeforeFault = 0;

bool faultHere(const char* path) { return faultPath.empty() || faultPath == path; }

struct FaultCase {
    const char* name;
    void (*install)(io::SystemCalls& calls);
    std::string op;    // the failing operation: the message starts "<op> "
    bool onInput;      // the message names the input; otherwise the temporary file
    std::string reason;
};

TEST(CleanFileFaults, ErrorsNameTheOperationAndLeaveEverythingAsItWas) {
    const std::vector<FaultCase> cases = {
        {"input vanishes after stat",
         [](io::SystemCalls& c) {
             c.open = [](const char* p, int f, mode_t m) {
                 if (faultHere(p)) return errno = ENOENT, -1;
                 return io::realSystemCalls().open(p, f, m);
             };
         },
         "open", true, "No such file or directory"},
        {"input cannot be opened",
         [](io::SystemCalls& c) {
             c.open = [](const char* p, int f, mode_t m) {
                 if (faultHere(p)) return errno = EACCES, -1;
                 return io::realSystemCalls().open(p, f, m);
             };
         },
         "open", true, "Permission denied"},
        {"input cannot be read",
         [](io::SystemCalls& c) { c.read = [](int, void*, size_t) -> ssize_t { return errno = EIO, -1; }; }, "read",
         true, "Input/output error"},
        {"read-only output folder",
         [](io::SystemCalls& c) {
             c.open = [](const char* p, int f, mode_t m) {
                 if (f & O_CREAT) return errno = EROFS, -1;
                 return io::realSystemCalls().open(p, f, m);
             };
         },
         "open", false, "Read-only file system"},
        {"disk full part way",
         [](io::SystemCalls& c) {
             c.write = [](int fd, const void* b, size_t n) -> ssize_t {
                 if (callsBeforeFault-- > 0) return io::realSystemCalls().write(fd, b, n < 5 ? n : 5);
                 return errno = ENOSPC, -1;
             };
             // Cleaning writes its output as positioned vector writes.
             c.pwritev = [](int fd, const struct iovec* iov, int, off_t at) -> ssize_t {
                 if (callsBeforeFault-- > 0) return ::pwrite(fd, iov[0].iov_base, iov[0].iov_len < 5 ? iov[0].iov_len : 5, at);
                 return errno = ENOSPC, -1;
             };
         },
         "write", false, "No space left on device"},
        {"sync fails",
         [](io::SystemCalls& c) { c.fsync = [](int) { return errno = EIO, -1; }; }, "sync", false,
         "Input/output error"},
        {"close fails",
         [](io::SystemCalls& c) {
             c.close = [](int fd) {
                 io::realSystemCalls().close(fd);
                 return errno = EIO, -1;
             };
         },
         "close", false, "Input/output error"},
        {"rename fails",
         [](io::SystemCalls& c) { c.rename = [](const char*, const char*) { return errno = EXDEV, -1; }; }, "rename",
         false, "Invalid cross-device link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testfs::TempDir dir;
        testfs::writeFile(dir / "in.webp", kWebP);
        testfs::writeFile(dir / "out.webp", kOld);
        faultPath = c.onInput ? (dir / "in.webp").string() : "";
        callsBeforeFault = 2;
        CleanFileResult r;
        {
            SystemCallsOverride fake;
            c.install(fake.calls());
            r = CleanFile(Context::Background(), dir / "in.webp", dir / "out.webp");
        }
        // A failure of the temporary file names the output it stands for.
        const std::string named = c.onInput ? (dir / "in.webp").string() : (dir / "out.webp").string() + ":";
        EXPECT_EQ(r.error.message().rfind(c.op + " " + named, 0), 0u) << r.error.message();
        EXPECT_NE(r.error.message().find(c.reason), std::string::npos) << r.error.message();
        EXPECT_EQ(r.report, Report{});
        EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
        EXPECT_EQ(testfs::readFile(dir / "out.webp"), kOld);
        EXPECT_EQ(testfs::readFile(dir / "in.webp"), kWebP);
    }
}

TEST(CleanFileFaults, OutputPathIsAFolder) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty folder" : "folder with a file");
        fs::create_directory(dir / "out");
        if (!empty) testfs::writeFile(dir / "out" / "keep", kOld);
        CleanFileResult r = CleanFile(Context::Background(), dir / "in.webp", dir / "out");
        EXPECT_EQ(r.error.message(), "rename " + (dir / "out").string() + ": Is a directory");
        EXPECT_TRUE(fs::is_directory(dir / "out"));
        if (!empty) {
            EXPECT_EQ(testfs::readFile(dir / "out" / "keep"), kOld);
        }
        EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
        EXPECT_EQ(testfs::readFile(dir / "in.webp"), kWebP);
        fs::remove_all(dir / "out");
    }
}

// ---- outputs that are not regular files ------------------------------------------

// The type bits of what stands at `path` itself (a link is a link).
mode_t entryType(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// A FIFO, a character device and links to them are written directly and stay
// what they are; a socket or block device is refused by name. Nothing is ever
// renamed over them and no temporary file is left. Both the library entry
// points and the program's single-file form go through here.
TEST(OutputsThatAreNotFiles, StreamsAreWrittenDirectlyOthersRefused) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    const Bytes cleaned = Clean(Context::Background(), kWebP).output;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "to-fifo");
    fs::create_symlink("/dev/null", dir / "null");
    // Device nodes need root; their rows are left out without it.
    const bool chr = ::mknod((dir / "chr").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // like /dev/null
    const bool blk = ::mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (dir / "sock").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        const char* name;
        bool present;
        bool fifo;             // read back what was written
        std::string refusal;   // the error, when refused
    };
    const std::vector<Case> cases = {
        {"fifo", true, true, ""},
        {"to-fifo", true, true, ""},
        {"null", true, false, ""},
        {"chr", chr, false, ""},
        {"sock", true, false, "output " + sockPath + " is not a regular file (a socket)"},
        {"blk", blk, false, "output " + (dir / "blk").string() + " is not a regular file (a block device)"},
    };
    enum class Via { CleanFile, WriteAtomic, Program };
    for (Via via : {Via::CleanFile, Via::WriteAtomic, Via::Program}) {
        for (const auto& c : cases) {
            if (!c.present) continue;
            SCOPED_TRACE(testing::Message() << c.name << " via " << static_cast<int>(via));
            const fs::path out = dir / c.name;
            const mode_t type = entryType(out);
            // The reader is there before the writer comes, so the write
            // never waits; what it gets is read once the writer is done.
            const int reader = c.fifo ? ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            std::string message;
            switch (via) {
                case Via::CleanFile: message = CleanFile(Context::Background(), dir / "in.webp", out).error.message(); break;
                case Via::WriteAtomic: message = writeAtomic(out, cleaned, 0644).message(); break;
                case Via::Program: {
                    ConsoleOutcome o = runConsole({"quorlix", (dir / "in.webp").string(), out.string()});
                    message = o.err;
                    EXPECT_EQ(o.code, c.refusal.empty() ? 0 : 1);
                    if (!c.refusal.empty()) {
                        EXPECT_NE(o.err.find(c.refusal), std::string::npos) << o.err;
                    }
                    break;
                }
            }
            if (via != Via::Program) {
                EXPECT_EQ(message, c.refusal);
            }
            if (reader >= 0) {
                Bytes got(cleaned.size() + 16);
                const ssize_t n = ::read(reader, got.data(), got.size());
                got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                EXPECT_EQ(got, cleaned);
                ::close(reader);
            }
            EXPECT_EQ(entryType(out), type);
            EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
        }
    }
    ::close(sock);
}

// Writing inside a held folder: each failing step leaves the target as it
// was and no temporary file; the temporary file is registered for removal
// on a signal by a path that leads to the held folder itself.
TEST(WriteAtomicAt, FailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        void (*install)(io::SystemCalls& calls);
        std::string op;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no room for the temporary file",
         [](io::SystemCalls& c) {
             c.openat = [](int d, const char* n, int f, mode_t m) {
                 if (f & O_CREAT) return errno = EROFS, -1;
                 return io::realSystemCalls().openat(d, n, f, m);
             };
         },
         "open", "Read-only file system"},
        {"disk full", [](io::SystemCalls& c) { c.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }; },
         "write", "No space left on device"},
        {"sync fails", [](io::SystemCalls& c) { c.fsync = [](int) { return errno = EIO, -1; }; }, "sync",
         "Input/output error"},
        {"rename fails",
         [](io::SystemCalls& c) { c.renameat = [](int, const char*, int, const char*) { return errno = EXDEV, -1; }; },
         "rename", "Invalid cross-device link"},
        {"a signal's cleanup while it is written",
         [](io::SystemCalls& c) {
             c.fsync = [](int fd) {
                 RemoveTemporaryFiles();
                 return io::realSystemCalls().fsync(fd);
             };
         },
         "rename", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testfs::TempDir dir;
        testfs::writeFile(dir / "out.webp", kOld);
        const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        Error err;
        {
            SystemCallsOverride fake;
            c.install(fake.calls());
            err = io::writeAtomicAt(dirFd, dir.path(), "out.webp", kWebP, 0644);
        }
        ::close(dirFd);
        EXPECT_EQ(err.message().rfind(c.op + " " + (dir / "out.webp").string() + ":", 0), 0u) << err.message();
        EXPECT_NE(err.message().find(c.reason), std::string::npos) << err.message();
        EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
        EXPECT_EQ(testfs::readFile(dir / "out.webp"), kOld);
    }
}

// Reads and writes that do part of the work or are interrupted still move
// every byte.
TEST(CleanFileFaults, ShortTransfersAndInterruptionsAreCarriedOn) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    SystemCallsOverride fake;
    static int calls;
    calls = 0;
    fake.calls().read = [](int fd, void* b, size_t n) -> ssize_t {
        if (++calls % 2) return errno = EINTR, -1;
        return io::realSystemCalls().read(fd, b, n < 3 ? n : 3);
    };
    fake.calls().write = [](int fd, const void* b, size_t n) -> ssize_t {
        if (++calls % 2) return errno = EINTR, -1;
        return io::realSystemCalls().write(fd, b, n < 3 ? n : 3);
    };
    fake.calls().pwritev = [](int fd, const struct iovec* iov, int, off_t at) -> ssize_t {
        if (++calls % 2) return errno = EINTR, -1;
        return ::pwrite(fd, iov[0].iov_base, iov[0].iov_len < 3 ? iov[0].iov_len : 3, at);
    };
    CleanFileResult r = CleanFile(Context::Background(), dir / "in.webp", dir / "out.webp");
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(testfs::readFile(dir / "out.webp"), Clean(Context::Background(), kWebP).output);
    EXPECT_GT(calls, 40);
}

// The file is synced before the rename, the folder after it: only then is
// the new entry on disk.
TEST(WriteAtomicDurability, SyncsTheFileThenTheFolderAfterTheRename) {
    testfs::TempDir dir;
    static std::vector<std::string> log;
    log.clear();
    SystemCallsOverride fake;
    fake.calls().fsync = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        log.push_back(S_ISDIR(st.st_mode) ? "sync folder" : "sync file");
        return io::realSystemCalls().fsync(fd);
    };
    fake.calls().rename = [](const char* from, const char* to) {
        log.push_back("rename");
        return io::realSystemCalls().rename(from, to);
    };
    ASSERT_FALSE(writeAtomic(dir / "out.bin", kWebP, 0644));
    EXPECT_EQ(log, (std::vector<std::string>{"sync file", "rename", "sync folder"}));

    // A failing folder sync is reported: the caller must not believe the
    // replacement durable.
    fake.calls().fsync = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        if (S_ISDIR(st.st_mode)) return errno = EIO, -1;
        return 0;
    };
    EXPECT_EQ(writeAtomic(dir / "out.bin", kWebP, 0644).message(), "sync " + dir.path().string() + ": Input/output error");
}

// A cancel that lands while the written file is checked is decided before
// the rename: the output stays as it was and no temporary file is left, so
// "canceled" means nothing happened.
TEST(CleanFileFaults, ACancelDuringTheCheckLeavesTheOutputAsItWas) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    testfs::writeFile(dir / "out.webp", kOld);
    static Context::CancelFunc cancelNow;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancelNow = cancel;
    SystemCallsOverride fake;
    // The plan is made; the cancel comes with its writing, before the check.
    fake.calls().pwritev = [](int fd, const struct iovec* iov, int count, off_t at) -> ssize_t {
        cancelNow();
        return io::realSystemCalls().pwritev(fd, iov, count, at);
    };
    CleanFileResult r = CleanFile(ctx, dir / "in.webp", dir / "out.webp");
    EXPECT_TRUE(r.error.is(ErrCanceled)) << r.error.message();
    EXPECT_EQ(testfs::readFile(dir / "out.webp"), kOld);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    cancelNow = nullptr;
}

// The written file is checked before it is synced and renamed, but what the
// check finds is reported as from the output: after the replacement, under
// the output's name, with the temporary file gone.
TEST(CleanFileFaults, AFailedReadBackIsReportedAfterTheReplacement) {
    testfs::TempDir dir;
    testfs::writeFile(dir / "in.webp", kWebP);
    testfs::writeFile(dir / "out.webp", kOld);
    static int writtenFd;
    static std::vector<std::string> log;
    writtenFd = -1;
    log.clear();
    SystemCallsOverride fake;
    fake.calls().open = [](const char* p, int f, mode_t m) {
        const int fd = io::realSystemCalls().open(p, f, m);
        if (std::string_view(p).find("/.quorlix-") != std::string_view::npos && (f & O_ACCMODE) == O_RDONLY)
            writtenFd = fd;
        return fd;
    };
    fake.calls().read = [](int fd, void* b, size_t n) -> ssize_t {
        if (fd != writtenFd) return io::realSystemCalls().read(fd, b, n);
        log.push_back("read back");
        return errno = EIO, -1;
    };
    fake.calls().fsync = [](int fd) {
        log.push_back("sync");
        return io::realSystemCalls().fsync(fd);
    };
    fake.calls().rename = [](const char* from, const char* to) {
        log.push_back("rename");
        return io::realSystemCalls().rename(from, to);
    };
    CleanFileResult r = CleanFile(Context::Background(), dir / "in.webp", dir / "out.webp");
    EXPECT_EQ(r.error.message(), "read " + (dir / "out.webp").string() + ": Input/output error");
    EXPECT_EQ(r.report, Report{});
    EXPECT_EQ(log, (std::vector<std::string>{"read back", "sync", "rename", "sync"}));
    EXPECT_EQ(testfs::readFile(dir / "out.webp"), Clean(Context::Background(), kWebP).output);
    EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
}

// ---- a real full or read-only file system (root only) -----------------------------

// A small tmpfs mounted for one test; mounting needs root and may be refused
// inside containers, and then the test skips.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& where) : where_(where) {
        fs::create_directories(where_);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool makeReadOnly() {
        return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
    }

private:
    fs::path where_;
    bool mounted_ = false;
};

Bytes bigJPEG(std::size_t scanBytes) {
    Bytes scan(scanBytes, 0x12);
    return jpeg::concat({jpeg::soi(), jpeg::segment(jpeg::APP1, jpeg::exifPayload()), jpeg::sos(), scan, jpeg::eoi()});
}

TEST(CleanFileOnAFullDisk, FailsWithoutLitterOrLoss) {
    testfs::TempDir dir;
    SmallFileSystem small(dir / "small");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    testfs::writeFile(dir / "in.jpg", bigJPEG(256 * 1024));
    testfs::writeFile(dir / "small" / "out.jpg", kOld);
    CleanFileResult r = CleanFile(Context::Background(), dir / "in.jpg", dir / "small" / "out.jpg");
    EXPECT_EQ(r.error.message(), "write " + (dir / "small" / "out.jpg").string() + ": No space left on device");
    EXPECT_NE(r.error.message().find("No space left on device"), std::string::npos);
    EXPECT_EQ(testfs::readFile(dir / "small" / "out.jpg"), kOld);
    EXPECT_EQ(testfs::readFile(dir / "in.jpg"), bigJPEG(256 * 1024));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "small")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.jpg"});
}

TEST(CleanFileOnAReadOnlyFileSystem, FailsWithoutTouchingTheOutput) {
    testfs::TempDir dir;
    SmallFileSystem small(dir / "ro");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    testfs::writeFile(dir / "ro" / "out.webp", kOld);
    ASSERT_TRUE(small.makeReadOnly());
    testfs::writeFile(dir / "in.webp", kWebP);
    CleanFileResult r = CleanFile(Context::Background(), dir / "in.webp", dir / "ro" / "out.webp");
    EXPECT_EQ(r.error.message(), "open " + (dir / "ro" / "out.webp").string() + ": Read-only file system");
    EXPECT_NE(r.error.message().find("Read-only file system"), std::string::npos);
    EXPECT_EQ(testfs::readFile(dir / "ro" / "out.webp"), kOld);
}

// ---- the verification pass -------------------------------------------------------

TEST(VerifyCleaned, ASecondPassMustFindNothing) {
    const Bytes cleanJPEG = jpeg::file({});
    const Bytes withEXIF = jpeg::file({jpeg::segment(jpeg::APP1, jpeg::exifPayload())});
    const Bytes withEXIFAndComment =
        jpeg::file({jpeg::segment(jpeg::APP1, jpeg::exifPayload()), jpeg::segment(jpeg::COM, "hello")});
    // VP8X announcing an EXIF chunk that is not there: the flag is cleared,
    // nothing is removed, the size stays.
    const Bytes staleFlags = webp::file({webp::vp8x(0x08, 1, 1), webp::vp8lSolid(1, 1, 0xff000000)});
    struct Case {
        const char* name;
        Bytes written;
        std::string message;
        bool metadataRemains;
    };
    const std::vector<Case> cases = {
        {"clean", cleanJPEG, "", false},
        {"EXIF left", withEXIF,
         "post-clean verification failed: a second pass would remove EXIF (" +
             std::to_string(withEXIF.size() - cleanJPEG.size()) + " bytes)",
         true},
        {"EXIF and a comment left", withEXIFAndComment,
         "post-clean verification failed: a second pass would remove EXIF, comments (" +
             std::to_string(withEXIFAndComment.size() - cleanJPEG.size()) + " bytes)",
         true},
        {"bytes changed, nothing removed", staleFlags,
         "post-clean verification failed: a second pass would change the output", false},
        {"refused", jpeg::bytes("not an image"),
         "post-clean verification failed: unsupported image format: magic bytes not recognized", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error err = verifyCleaned(Context::Background(), c.written);
        EXPECT_EQ(err.message(), c.message);
        EXPECT_EQ(err.is(ErrMetadataRemains), c.metadataRemains);
    }
}

// ---- signals -------------------------------------------------------------------------

TEST(TemporaryFileRegistry, RemovesOnlyLiveRegisteredFiles) {
    testfs::TempDir dir;
    const std::string live = (dir / ".quorlix-live").string();
    const std::string released = (dir / ".quorlix-released").string();
    const std::string other = (dir / ".quorlix-other").string();
    for (const auto& p : {live, released, other}) testfs::writeFile(p, kOld);
    io::TempFileRegistration a, b;
    a.track(live);
    b.track(released);
    b.release();
    RemoveTemporaryFiles();
    EXPECT_FALSE(fs::exists(live));
    EXPECT_TRUE(fs::exists(released));
    EXPECT_TRUE(fs::exists(other));
    a.release();  // after the handler took it
    RemoveTemporaryFiles();
    EXPECT_TRUE(fs::exists(released));
}

TEST(InstallSignalCleanup, LeavesIgnoredSignalsAndOtherHandlersAlone) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGTERM, [](int) {});
        std::signal(SIGINT, SIG_DFL);
        const auto before = std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGTERM, before);
        if (InstallSignalCleanup()) ::_exit(1);
        struct sigaction hup {}, term {}, intr {};
        ::sigaction(SIGHUP, nullptr, &hup);
        ::sigaction(SIGTERM, nullptr, &term);
        ::sigaction(SIGINT, nullptr, &intr);
        const bool ok = hup.sa_handler == SIG_IGN && term.sa_handler == before && intr.sa_handler != SIG_DFL &&
                        intr.sa_handler != SIG_IGN;
        ::_exit(ok ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Starts the built program on `in` and `out` with the cleanup signals at
// their defaults (a shell starts background jobs with SIGINT ignored).
pid_t startProgram(const fs::path& in, const fs::path& out) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(QUORLIX_BINARY, "quorlix", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// A signal that arrives while the output is being written removes the
// temporary file, leaves the output as it was, and ends the program as the
// signal does.
TEST(SignalDuringWrite, RemovesTheTemporaryFileAndEndsAsTheSignalWould) {
    testfs::TempDir dir;
    {
        // Large enough that writing and syncing it takes a while.
        std::ofstream in(dir / "in.jpg", std::ios::binary);
        const Bytes head = jpeg::concat({jpeg::soi(), jpeg::segment(jpeg::APP1, jpeg::exifPayload()), jpeg::sos()});
        in.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        const std::string block(1 << 20, '\x12');
        for (int i = 0; i < 64; ++i) in.write(block.data(), static_cast<std::streamsize>(block.size()));
        in.write("\xFF\xD9", 2);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        bool signalled = false;
        for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
            testfs::writeFile(dir / "out.jpg", kOld);
            pid_t pid = startProgram(dir / "in.jpg", dir / "out.jpg");
            ASSERT_GT(pid, 0);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (dir.namesStartingWith(".quorlix-").empty() && std::chrono::steady_clock::now() < giveUp &&
                   ::waitpid(pid, nullptr, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::kill(pid, sig);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (WIFEXITED(status)) continue;  // finished before the signal came: try again
            signalled = true;
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
            EXPECT_EQ(testfs::readFile(dir / "out.jpg"), kOld);
        }
        EXPECT_TRUE(signalled) << "the program always finished before the signal";
    }
}

}  // namespace
}  // namespace quorlix
