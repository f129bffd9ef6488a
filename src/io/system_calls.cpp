// The table of system calls the file layer goes through; see system_calls.hpp.
#include "io/system_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "report/quote.hpp"

namespace quorlix::io {

namespace {

// open and openat are variadic, so their addresses do not fit the table's fixed signatures. The
// wrappers pass mode every time; it is ignored unless the flags create a file.
int openFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int statFile(const char* path, struct stat* st) { return ::stat(path, st); }
int openFileAt(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }

// Entries match the members of SystemCalls by position. fsync, close and syncfs share a signature,
// so swapping them would still compile.
const SystemCalls real{openFile, ::read,    ::write,    ::fchmod,   ::fsync,   ::close,
                       ::rename, ::unlink,  statFile,   ::pwritev,  ::pread,   openFileAt,
                       ::renameat, ::unlinkat, ::syncfs};

// A copy, so replacing an entry here leaves the original in real to restore from.
SystemCalls current = real;

}  // namespace

SystemCalls& systemCalls() noexcept { return current; }
const SystemCalls& realSystemCalls() noexcept { return real; }

// errnum arrives by value, so building the strings cannot alter the code reported, even if it
// changes errno.
Error systemError(std::string_view op, const std::filesystem::path& path, int errnum) {
    std::string before{op};
    before += ' ';
    std::string after = ": ";
    after += std::strerror(errnum);
    const Error named = namedError(before, path.string(), after);
    return Error::System(named.message(), errnum, path.string(), named.plainMessage());
}

}  // namespace quorlix::io
