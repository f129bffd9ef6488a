// The umask, read without the umask() call's write, which would race with
// threads creating files.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "io/files.hpp"

namespace quorlix::io {

namespace {

// Set while the program starts, before main and before any thread: umask()
// must write the mask to read it, and puts it back at once.
const unsigned startupUmask = [] {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<unsigned>(mask);
}();

}  // namespace

unsigned processUmask() noexcept {
    try {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Umask:", 0) != 0) continue;
            return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        }
    } catch (...) {
        // Unreadable or not a number: fall back to the mask at start.
    }
    return startupUmask;
}

}  // namespace quorlix::io
