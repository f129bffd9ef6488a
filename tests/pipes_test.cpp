// The built program with standard input and output in place of files: "-"
// as input and output, the report then on standard error, "./-" as a file,
// -info -, the refusal of a terminal and a reader that goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorlix/quorlix.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"

extern char** environ;

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using testfs::readFile;
using testfs::TempDir;
using testfs::writeFile;
using Bytes = std::vector<std::uint8_t>;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs `command` in bash inside `dir`, standard output and error into files
// there; returns the exit status.
int shell(const TempDir& dir, const std::string& command) {
    const std::string line = "cd '" + dir.path().string() + "' && { " + command + " ; } >stdout 2>stderr";
    const int status = std::system(("bash -c \"" + line + "\"").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Pipes, StandardInputAndOutputInEachForm) {
    if (!fs::exists(QUORLIX_BINARY)) GTEST_SKIP() << "program not built";
    TempDir dir;
    const Bytes image = samples::sampleJPEG(), cleaned = Clean(Context::Background(), image).output;
    writeFile(dir / "in.jpg", image);
    writeFile(dir / "-", image);
    const std::string q = QUORLIX_BINARY;
    ASSERT_EQ(shell(dir, q + " in.jpg reference.jpg"), 0);
    const std::string textReport = text(readFile(dir / "stdout"));
    ASSERT_EQ(shell(dir, q + " -json in.jpg reference.jpg"), 0);
    const std::string jsonReport = text(readFile(dir / "stdout"));
    ASSERT_EQ(shell(dir, q + " -info in.jpg"), 0);
    const std::string info = text(readFile(dir / "stdout"));
    ASSERT_EQ(shell(dir, q + " -json -info in.jpg"), 0);
    const std::string jsonInfo = text(readFile(dir / "stdout"));

    struct Case {
        const char* name;
        std::string command;
        std::string writtenFile;  // "stdout" for the image on standard output
        std::string report;       // expected on the stream not holding the image
    };
    const Case cases[] = {
        {"stdin to stdout", "cat in.jpg | " + q + " - -", "stdout", textReport},
        {"stdin to stdout, JSON", q + " -json - - <in.jpg", "stdout", jsonReport},
        {"file to stdout", q + " in.jpg - | cat", "stdout", textReport},
        {"stdin to a file", "cat in.jpg | " + q + " - out.jpg", "out.jpg", textReport},
        {"a file named - beside ./-", q + " ./- out.jpg", "out.jpg", textReport},
        {"-info from stdin", "cat in.jpg | " + q + " -info -", "", info},
        {"-info -json from stdin", "cat in.jpg | " + q + " -info -json -", "", jsonInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.jpg");
        ASSERT_EQ(shell(dir, c.command), 0) << text(readFile(dir / "stderr"));
        if (c.writtenFile == "stdout") {
            EXPECT_EQ(readFile(dir / "stdout"), cleaned) << "standard output holds only the image";
            EXPECT_EQ(text(readFile(dir / "stderr")), c.report);
        } else {
            if (!c.writtenFile.empty()) {
                EXPECT_EQ(readFile(dir / c.writtenFile), cleaned);
            }
            EXPECT_EQ(text(readFile(dir / "stdout")), c.report);
            EXPECT_EQ(text(readFile(dir / "stderr")), "");
        }
    }
    EXPECT_EQ(readFile(dir / "-"), image) << "the file named - is only read";
}

TEST(Pipes, ErrorsGoWhereTheImageDoesNot) {
    if (!fs::exists(QUORLIX_BINARY)) GTEST_SKIP() << "program not built";
    TempDir dir;
    const std::string q = QUORLIX_BINARY;
    writeFile(dir / "notes.txt", {'h', 'i', '\n'});
    struct Case {
        const char* name;
        std::string command;
        int code;
        std::string out, err;
    };
    const Case cases[] = {
        {"not an image", q + " - - <notes.txt", 1, "",
         "error: unsupported image format: magic bytes not recognized\n"},
        {"not an image, JSON", q + " -json - - <notes.txt", 1, "",
         R"({"error":"unsupported image format: magic bytes not recognized","ok":false})"
         "\n"},
        {"empty input", q + " - - </dev/null", 1, "", "error: malformed image: empty input\n"},
        // The same binary bytes to a terminal would garble it.
        {"a terminal", "script -qec '" + q + " notes.txt -' /dev/null >/dev/null", 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell(dir, c.command), c.code);
        EXPECT_EQ(text(readFile(dir / "stdout")), c.out);
        EXPECT_EQ(text(readFile(dir / "stderr")), c.err);
    }
    // What the terminal shows.
    const std::string shown =
        testfs::commandOutput("script -qec '" + q + " " + (dir / "notes.txt").string() + " -' /dev/null");
    EXPECT_NE(shown.find("error: not writing image bytes to a terminal: redirect standard output or name an output "
                         "file"),
              std::string::npos)
        << shown;
}

// Standard output is a pipe whose reader has already gone: the write fails
// with EPIPE, which is an error of the run (exit 1), not a death by SIGPIPE.
TEST(Pipes, AReaderThatWentAwayIsAnError) {
    if (!fs::exists(QUORLIX_BINARY)) GTEST_SKIP() << "program not built";
    TempDir dir;
    writeFile(dir / "in.jpg", samples::sampleJPEG());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const fs::path errFile = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argvText{QUORLIX_BINARY, (dir / "in.jpg").string(), "-"};
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test runner may ignore SIGPIPE itself; the program must not rely on either.
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = text(readFile(errFile));
    EXPECT_NE(err.find("error: write standard output: Broken pipe\n"), std::string::npos) << err;
    EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
}

}  // namespace
}  // namespace quorlix
