// Runs the console program on argument vectors made of the input (split at
// zero bytes), in a scratch folder holding one small image, and checks its
// contract: an exit code of 0, 1 or 2; a usage error or a failure says why on
// the error stream; nothing else on the output stream after a usage error.
// Arguments naming paths outside the scratch folder are dropped, so the
// fuzzer can neither read nor write anywhere else.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"

namespace {

// A JPEG with a comment and an APP1 that is not EXIF.
const unsigned char kImage[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i',  0xFF, 0xE1, 0x00, 0x05,
                                'a',  'b',  'c',  0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F,
                                0x00, 0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9};

std::filesystem::path scratch;

void removeScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

void enterScratchFolder() {
    if (!scratch.empty()) return;
    char pattern[] = "/tmp/quorlix-fuzz-cli-XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) std::abort();
    scratch = pattern;
    std::atexit(removeScratchFolder);
    std::ofstream("in.jpg", std::ios::binary).write(reinterpret_cast<const char*>(kImage), sizeof kImage);
}

bool staysInside(const std::string& arg) {
    return arg.find('/') == std::string::npos && arg != "." && arg != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    enterScratchFolder();
    std::vector<std::string> args{"quorlix"};
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 8; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() || size == 0) args.push_back(current);
    // The image is the only file there, so no clean can write over it: an
    // output naming it is the input itself, which is refused.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!staysInside(args[i])) args[i] = "x";

    std::ostringstream out, err;
    const int code = quorlix::cli::run(args, out, err);
    if (code != quorlix::cli::ExitOK && code != quorlix::cli::ExitFailed && code != quorlix::cli::ExitUsage)
        std::abort();
    if (code != quorlix::cli::ExitOK && err.str().empty() && out.str().empty()) std::abort();
    if (code == quorlix::cli::ExitUsage && (err.str().empty() || !out.str().empty())) std::abort();

    // Outputs made by a successful clean are removed for the next run.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (entry.path().filename() != "in.jpg") {
            std::error_code ec;
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
    return 0;
}
