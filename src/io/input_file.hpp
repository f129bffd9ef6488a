// An input file's bytes, held once and never zero-filled: a regular file is
// mapped read-only (no copy at all), anything else — and any file that cannot
// be mapped — is read into a buffer that is not cleared first.
//
// A mapped file that another process truncates while it is mapped would
// normally kill the process with SIGBUS when a page past its new end is
// touched. A mapping is therefore registered with a SIGBUS handler that,
// for a fault inside a registered mapping, puts zero pages over the rest of
// it and notes the truncation; the faulting read then goes on and sees zeros.
// Whatever was made from bytes() while truncated() turned true must be
// thrown away and made again from a read copy (InputFile::Load::Read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "quorlix/quorlix.hpp"

namespace quorlix::io {

class InputFile {
public:
    // How the bytes are obtained.
    enum class Load : std::uint8_t {
        MapOrRead,  // map a regular file of at least one byte, else read
        Read,       // always read into memory
        MapLarge,   // as MapOrRead, mapping a regular file of any size: for
                    // movies, whose walker touches only their headers
    };

    InputFile() noexcept = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens an input as CleanFile and InfoFile do: its size is taken from the
    // file system first, so an oversized file is refused before any byte is
    // read. The errors are those of reading a whole file: "stat <path>: ...",
    // "open <path>: ...", "read <path>: ..." and "input exceeds 536870912
    // bytes". When `mode` is given it receives the file's permission bits.
    static Error open(const std::filesystem::path& path, InputFile& out, Load load = Load::MapOrRead,
                      unsigned* mode = nullptr);

    // Opens a file without asking its size first (the file CleanFile has just
    // written): "open <path>: ...", "read <path>: ..." or the size error.
    // Its errors name `shownAs` when given (a temporary file checked before
    // it takes the name the caller knows).
    static Error openWritten(const std::filesystem::path& path, InputFile& out, Load load = Load::MapOrRead,
                             const std::filesystem::path* shownAs = nullptr);

    ByteView bytes() const noexcept { return {data_, size_}; }
    // The open descriptor of a mapped file, for copying ranges in the
    // kernel; -1 when the bytes were read (the file is closed then).
    int fd() const noexcept { return fd_; }
    bool mapped() const noexcept { return slot_ >= 0; }

    // True once the mapped file was found shorter than its mapping: the
    // bytes past its new end now read as zeros.
    bool truncated() const noexcept;

    // Unmaps or frees the bytes and closes the file.
    void release() noexcept;

    // Opening another file into this object reuses a buffer it read into
    // before when that is large enough: its pages are already in place.

private:
    static Error load(const std::filesystem::path& path, const std::filesystem::path& shown, InputFile& out, Load load,
                      bool statFirst, unsigned* mode);

    struct FreeBuffer {
        void operator()(std::uint8_t* p) const noexcept;
    };

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
    int slot_ = -1;  // the SIGBUS registration of a mapping, or -1
    // Unmaps the file or forgets the bytes read, keeping the buffer.
    void close() noexcept;

    std::unique_ptr<std::uint8_t, FreeBuffer> buffer_;
    std::size_t capacity_ = 0;
};

// How the file operations load their inputs. Mapping copies nothing, but on
// a virtual machine that shadows page tables (as the project's machine does)
// the first touch of each mapped 4 KiB page traps to the hypervisor, which
// made a 100 MB walk several times slower than reading the file into a
// buffer backed by huge pages. Mapping stays one setting away for machines
// where it pays; docs/performance.md has the figures.
inline constexpr InputFile::Load PreferredLoad = InputFile::Load::Read;

}  // namespace quorlix::io
