// Batches that write: the one flush per barrier and what a crash at any
// moment leaves, a failing flush, the leftovers of dead runs, and the
// input's times kept on request in every form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "console_run.hpp"
#include "io/system_calls.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"

namespace quorlix::cli {
namespace {

namespace fs = std::filesystem;
using testfs::readFile;
using testfs::TempDir;
using testfs::writeFile;
using Bytes = std::vector<std::uint8_t>;

// The arguments are taken by value, so putting the program name in front, where argv[0] stands,
// leaves the caller's vector as it was. The run happens inside this process, which is why entries
// replaced in the system call table take effect on it.
ConsoleOutcome runProgram(std::vector<std::string> args) {
    args.insert(args.begin(), "quorlix");
    return runConsole(args);
}

// Expected bytes come from the library with its default options. The tests therefore hold the
// program to what the library returns for the same input, not to stored files.
Bytes cleaned(const Bytes& image) { return Clean(Context::Background(), image).output; }

std::vector<fs::path> temporaryFiles(const fs::path& root) {
    std::vector<fs::path> found;
    // The iterator is built without an error code, so a root that does not exist throws instead of
    // counting as empty. Searching with rfind from position 0 makes it a test for a prefix:
    // ".quorlix-7-x" matches, "a.quorlix-7-x" does not.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(".quorlix-", 0) == 0) found.push_back(entry.path());
    return found;
}

// A small tree: three files to clean in two folders, one already clean.
struct SmallTree {
    // The name is relative to the root and may hold folders; make() creates them. The bytes serve
    // twice, as what is written and as the old content that a later check accepts.
    struct File {
        std::string name;
        Bytes original;
    };
    // The clean file is treated differently by the two forms: in place it needs no write at all,
    // while into a folder it is copied and so waits for the flush like the others.
    std::vector<File> files = {{"a.jpg", samples::sampleJPEG()},
                               {"sub/b.png", samples::samplePNG()},
                               {"sub/c.webp", samples::sampleWebP()},
                               {"clean.jpg", cleaned(samples::sampleJPEG())}};

    // The old tree is removed first, so neither cleaned files nor temporary files of an earlier
    // round are carried into the next one.
    void make(const fs::path& root) const {
        fs::remove_all(root);
        for (const File& f : files) {
            fs::create_directories((root / f.name).parent_path());
            writeFile(root / f.name, f.original);
        }
    }
};

// Replaces entries of the system call table for one scope.
class SystemCallsOverride {
public:
    // The whole table is copied, so a test may replace as many entries as it likes. The destructor
    // puts the copy back even when a failed ASSERT leaves the test early, and later tests meet the
    // real calls again.
    SystemCallsOverride() : saved_(io::systemCalls()) {}
    ~SystemCallsOverride() { io::systemCalls() = saved_; }
    io::SystemCalls& calls() { return io::systemCalls(); }

private:
    io::SystemCalls saved_;
};

// ---- a crash at every step --------------------------------------------------------------------

// The process kills itself with SIGKILL when this many more calls of the
// file layer have begun.
std::atomic<long> callsLeft{0};
// fetch_sub gives the value before the subtraction: with callsLeft at 3 the calls see 3, 2 and 1,
// and the third one kills the process before its real call is made. The counter is atomic, so
// among several workers just one call sees the 1.
void step() {
    if (callsLeft.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}
// The wrappers below must go through this table and not through io::systemCalls(), where they
// would find themselves and recurse without end.
const io::SystemCalls& real() { return io::realSystemCalls(); }

// Each wrapper uses the comma operator to count first and then return the result of the real call
// unchanged. Nothing here restores the table, so this belongs in a child process that ends
// afterwards. An entry of the table left unwrapped would be a step at which no crash is tried.
void killAtCall(long calls) {
    callsLeft = calls;
    io::SystemCalls& c = io::systemCalls();
    c.open = [](const char* p, int f, mode_t m) { return step(), real().open(p, f, m); };
    c.read = [](int fd, void* b, size_t n) { return step(), real().read(fd, b, n); };
    c.write = [](int fd, const void* b, size_t n) { return step(), real().write(fd, b, n); };
    c.fchmod = [](int fd, mode_t m) { return step(), real().fchmod(fd, m); };
    c.fsync = [](int fd) { return step(), real().fsync(fd); };
    c.close = [](int fd) { return step(), real().close(fd); };
    c.rename = [](const char* a, const char* b) { return step(), real().rename(a, b); };
    c.unlink = [](const char* p) { return step(), real().unlink(p); };
    c.stat = [](const char* p, struct stat* st) { return step(), real().stat(p, st); };
    c.pwritev = [](int fd, const struct iovec* v, int n, off_t o) { return step(), real().pwritev(fd, v, n, o); };
    c.pread = [](int fd, void* b, size_t n, off_t o) { return step(), real().pread(fd, b, n, o); };
    c.syncfs = [](int fd) { return step(), real().syncfs(fd); };
    c.openat = [](int d, const char* p, int f, mode_t m) { return step(), real().openat(d, p, f, m); };
    c.renameat = [](int d, const char* a, int e, const char* b) { return step(), real().renameat(d, a, e, b); };
    c.unlinkat = [](int d, const char* p, int f) { return step(), real().unlinkat(d, p, f); };
}

// Runs the program in a child process that is killed at the `n`th call of
// the file layer; true when it was killed, false when it ran to the end.
bool runKilledAt(long n, const std::vector<std::string>& args) {
    // The child works on its own copy of the counter and the table, so the parent's file layer
    // stays as it was and the parent can run the program normally right after.
    const pid_t pid = ::fork();
    if (pid == 0) {
        killAtCall(n);
        // The child leaves through _exit, so it neither goes on with the parent's remaining tests
        // nor flushes output buffers copied by the fork. Code 3 stands for a run that failed by
        // itself.
        ConsoleOutcome o = runProgram(args);
        ::_exit(o.code == 0 ? 0 : 3);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal end means that the run made fewer than `n` calls. It then has to have succeeded,
    // since the small tree holds nothing that should fail.
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return false;
    }
    // Death by another signal is a crash of the program itself. It is recorded as a failure, yet
    // true is returned so that the caller goes on to check the files.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    return true;
}

// `n` grows by one per round until a run ends unharmed, so the kill moves through the whole run.
// With two workers the calls interleave differently each time, so `n` is then a count of calls and
// not one fixed step.
TEST(BatchFlush, SIGKILLAtEveryStepLeavesEveryFileOldOrNewAndTheNextRunTidies) {
    const SmallTree tree;
    struct Form {
        const char* name;
        bool inplace;
        std::vector<std::string> jobs;
    };
    const Form forms[] = {{"in place, one worker", true, {"-j", "1"}},
                          {"in place, two workers", true, {"-j", "2"}},
                          {"into a folder", false, {"-j", "1"}}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path root = dir / "photos", out = dir / "out";
        // For the second form the arguments come out as -inplace -r -q -j 2 ROOT. With -outdir the
        // folder has to follow its option directly, so it is added before the rest.
        std::vector<std::string> args = {form.inplace ? "-inplace" : "-outdir"};
        if (!form.inplace) args.push_back(out.string());
        args.insert(args.end(), {"-r", "-q"});
        args.insert(args.end(), form.jobs.begin(), form.jobs.end());
        args.push_back(root.string());
        const fs::path written = form.inplace ? root : out;

        long killed = 0;
        // The break below is the expected way out; 2000 merely keeps the loop finite if the runs
        // should go on being killed.
        for (long n = 1; n < 2000; ++n) {
            SCOPED_TRACE("killed at call " + std::to_string(n));
            tree.make(root);
            fs::remove_all(out);
            if (!runKilledAt(n, args)) break;
            ++killed;
            for (const SmallTree::File& f : tree.files) {
                const fs::path path = written / f.name;
                if (!form.inplace && !fs::exists(path)) continue;  // not written yet
                const Bytes now = readFile(path);
                EXPECT_TRUE(now == f.original || now == cleaned(f.original)) << path << " is torn";
            }
            // The next run finishes the work and removes what the killed one left.
            const bool leftBehind = !temporaryFiles(dir.path()).empty();
            // Without -force the next run would refuse outputs that the killed run had already
            // finished, so the folder is emptied. Temporary files in it go too, which is why the
            // note about leftovers is expected in place only.
            if (!form.inplace) fs::remove_all(out);
            ConsoleOutcome o = runProgram(args);
            EXPECT_EQ(o.code, 0) << o.out << o.err;
            for (const SmallTree::File& f : tree.files) EXPECT_EQ(readFile(written / f.name), cleaned(f.original));
            EXPECT_TRUE(temporaryFiles(dir.path()).empty());
            // The note is expected only if the kill came while a temporary file existed; a kill
            // before the first one or after the last rename leaves nothing to report. It appears
            // on the error output although -q is given.
            if (leftBehind && form.inplace) {
                EXPECT_NE(o.err.find("left behind by an interrupted run"), std::string::npos) << o.err;
            }
        }
        // If the file layer stopped going through the table, the first run would end unharmed and
        // the loop would pass having checked nothing. This count catches that.
        EXPECT_GT(killed, 10) << "the batch ended before most steps were reached";
    }
}

// ---- the flush failing ------------------------------------------------------------------------

TEST(BatchFlush, AFailingFlushRenamesNothingAndNamesTheOperation) {
    const SmallTree tree;
    TempDir dir;
    const fs::path root = dir / "photos", out = dir / "out";
    for (bool inplace : {true, false}) {
        SCOPED_TRACE(inplace ? "in place" : "into a folder");
        tree.make(root);
        fs::remove_all(out);
        ConsoleOutcome o;
        {
            // The inner scope ends before the checks, so the real table is back by the time the
            // results are examined.
            SystemCallsOverride fake;
            // The comma operator sets errno first and then yields -1, the way a failing system
            // call reports itself.
            fake.calls().syncfs = [](int) { return errno = EIO, -1; };
            o = inplace ? runProgram({"-inplace", "-r", "-j", "2", root.string()})
                        : runProgram({"-outdir", out.string(), "-r", "-j", "2", root.string()});
        }
        EXPECT_EQ(o.code, 1);
        for (const SmallTree::File& f : tree.files) {
            // The originals are intact because the rename over them comes after the flush, and the
            // flush did not succeed.
            EXPECT_EQ(readFile(root / f.name), f.original);
            if (!inplace) {
                EXPECT_FALSE(fs::exists(out / f.name)) << f.name;
            }
        }
        // One flush for the file system, named by the first folder it was
        // asked for; every file waiting for it fails with it.
        const std::string flushed = ": failed: syncfs " + (inplace ? root : out).string();
        // The failure of sub/b.png names the root and not "sub", because one flush serves the
        // files of both folders. The clean file is left out, since in place it waits for no flush.
        for (const char* name : {"a.jpg", "sub/b.png", "sub/c.webp"}) {
            const std::string path = (root / name).string();
            const std::size_t at = o.out.find(path + flushed);
            ASSERT_NE(at, std::string::npos) << o.out;
            const std::size_t end = o.out.find('\n', at);
            // The text for EIO is 18 characters long, so the last 18 characters before the line
            // break must be exactly that.
            EXPECT_EQ(o.out.substr(end - 18, 18), "Input/output error") << o.out;
        }
        // In place the clean file needs no write and stays clean, which gives 1 clean and 3
        // failed. Into a folder its copy fails as well, which gives 4 failed.
        EXPECT_NE(o.out.find(inplace ? "1 clean, 0 skipped, 3 failed" : "0 skipped, 4 failed"), std::string::npos)
            << o.out;
        EXPECT_TRUE(temporaryFiles(dir.path()).empty());
    }
}

// ---- leftovers of dead runs -------------------------------------------------------------------

// A process id that was in use and is not any more.
pid_t deadProcess() {
    // Waiting for the child is what frees its id. Until it is reaped, an ended process still
    // exists as a zombie and a test for its presence would find it.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(BatchFlush, LeftoversOfDeadRunsAreRemovedAndSaidOnce) {
    const SmallTree tree;
    TempDir dir;
    const fs::path root = dir / "photos", out = dir / "out";
    const std::string dead = ".quorlix-" + std::to_string(deadProcess()) + "-0123456789ab";
    const std::string live = ".quorlix-1-0123456789ab";  // init runs as long as the system does
    // Each of these names misses one part of what marks a leftover: the first has a running
    // process, the second has no process id, the third ends in 5 characters instead of 12, and the
    // fourth lacks the leading dot.
    const std::vector<std::string> kept = {live, ".quorlix-0123456789ab", ".quorlix-" + std::to_string(deadProcess()) + "-short",
                                           "quorlix-1-0123456789ab"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        fs::path folder;  // where the leftovers are
        bool removed;
    };
    const Case cases[] = {
        {"in place", {"-inplace", "-r", root.string()}, root / "sub", true},
        {"into a folder", {"-outdir", out.string(), "-r", root.string()}, out / "sub", true},
        {"checking writes nothing", {"-check", "-r", root.string()}, root / "sub", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.make(root);
        fs::remove_all(out);
        fs::create_directories(c.folder);
        writeFile(c.folder / dead, {'x'});
        // The last character is changed from b to c, giving a second leftover of the same dead
        // process. The note below therefore counts 2.
        writeFile(c.folder / (dead.substr(0, dead.size() - 1) + "c"), {'x'});
        for (const std::string& name : kept) writeFile(c.folder / name, {'x'});
        ConsoleOutcome o = runProgram(c.args);
        EXPECT_EQ(fs::exists(c.folder / dead), !c.removed);
        for (const std::string& name : kept) EXPECT_TRUE(fs::exists(c.folder / name)) << name;
        // Comparing the whole error output shows that both leftovers share one note. A checking
        // run must stay silent as well as leave them in place.
        EXPECT_EQ(o.err, c.removed ? "note: removed 2 temporary files left behind by an interrupted run\n" : "");
    }
}

// ---- times kept -------------------------------------------------------------------------------

struct timespec timeOf(const char* which, const fs::path& path) {
    // The string "atime" selects the access time and any other string the modification time. stat
    // follows links, so for a link these would be the times of its target.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::string_view(which) == "atime" ? st.st_atim : st.st_mtim;
}

TEST(PreserveTimes, EveryFormGivesTheOutputTheInputsTimesToTheNanosecond) {
    TempDir dir;
    // The two times differ, so mixing them up would show. Their nanoseconds do not end in zeros,
    // so a detour through microseconds, which turns 123456789 into 123456000, would show too.
    const struct timespec atime {1600000000, 123456789}, mtime {1500000000, 987654321};
    // The times are set after the content, because writing sets the modification time anew. A
    // failed ASSERT in here leaves the lambda only, not the test.
    auto stamped = [&](const fs::path& path, const Bytes& bytes) {
        fs::create_directories(path.parent_path());
        writeFile(path, bytes);
        const struct timespec times[2] = {atime, mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const Bytes dirty = samples::sampleJPEG(), clean = cleaned(dirty);
    const fs::path in = dir / "in/a.jpg", cleanIn = dir / "in/b.jpg";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        fs::path output;
    };
    // The first two cases write the same one.jpg, which nothing removes in between, so the second
    // also replaces an existing output.
    const Case cases[] = {
        {"one file", {"-preserve-times", in.string(), (dir / "one.jpg").string()}, dir / "one.jpg"},
        {"one file, JSON", {"-json", "-preserve-times", in.string(), (dir / "one.jpg").string()}, dir / "one.jpg"},
        {"in place", {"-inplace", "-preserve-times", in.string()}, in},
        {"in place, walked", {"-inplace", "-r", "-preserve-times", (dir / "in").string()}, in},
        {"into a folder", {"-outdir", (dir / "out").string(), "-preserve-times", in.string()}, dir / "out/a.jpg"},
        {"into a folder, already clean",
         {"-outdir", (dir / "out").string(), "-preserve-times", cleanIn.string()},
         dir / "out/b.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The in-place cases clean the inputs themselves, so content and times of both are set
        // again for each case. The output folder is removed because -outdir without -force refuses
        // existing files.
        stamped(in, dirty);
        stamped(cleanIn, clean);
        fs::remove_all(dir / "out");
        ConsoleOutcome o = runProgram(c.args);
        ASSERT_EQ(o.code, 0) << o.out << o.err;
        // Times first: reading the file may set its access time.
        const struct timespec a = timeOf("atime", c.output), m = timeOf("mtime", c.output);
        EXPECT_EQ(readFile(c.output), clean);
        EXPECT_EQ(a.tv_sec, atime.tv_sec);
        EXPECT_EQ(a.tv_nsec, atime.tv_nsec);
        EXPECT_EQ(m.tv_sec, mtime.tv_sec);
        EXPECT_EQ(m.tv_nsec, mtime.tv_nsec);
    }

    // Without the option the output is as new as its writing.
    stamped(in, dirty);
    ASSERT_EQ(runProgram({"-inplace", in.string()}).code, 0);
    // This is the counterpart to the cases above: if an output kept the old time without being
    // asked, they would prove nothing about the option.
    EXPECT_NE(timeOf("mtime", in).tv_sec, mtime.tv_sec);

    // Code 2 marks wrong usage as opposed to a failed file. Only the start of the error output is
    // compared, so more text may follow the message.
    ConsoleOutcome o = runProgram({"-info", "-preserve-times", in.string()});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err.rfind("error: -preserve-times applies to cleaning, not to -info\n", 0), 0u) << o.err;
}

}  // namespace
}  // namespace quorlix::cli
