// The registry of temporary files being written, read by the signal handler
// that removes them (see quorlix/signals.hpp).
#pragma once

#include <string>

namespace quorlix::io {

// Keeps a temporary file's absolute path in the registry while it lives.
// Registration and release are thread-safe and lock-free; the path must stay
// unchanged while registered. When all slots are taken (more writes at once
// than any program of ours makes) the file goes unregistered: it is still
// removed on every ordinary failure, only not on a signal.
class TempFileRegistration {
public:
    TempFileRegistration() = default;
    ~TempFileRegistration() { release(); }
    TempFileRegistration(const TempFileRegistration&) = delete;
    TempFileRegistration& operator=(const TempFileRegistration&) = delete;

    // Puts `absolutePath` in the registry; one path per registration.
    void track(const std::string& absolutePath) noexcept;
    // Takes the path out of the registry; the file is then the caller's
    // alone again (renamed into place or removed).
    void release() noexcept;
    bool registered() const noexcept { return slot_ >= 0; }

private:
    int slot_ = -1;
};

}  // namespace quorlix::io
