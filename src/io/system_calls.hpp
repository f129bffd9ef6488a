// The system calls the file layer makes, reached through one table so tests
// can stand in for them: short writes, EINTR, a full disk, a file that
// vanishes between two calls. Production code never changes the table.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <filesystem>
#include <string_view>

#include "quorlix/quorlix.hpp"

namespace quorlix::io {

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*stat)(const char* path, struct stat* st);
    ssize_t (*pwritev)(int fd, const struct iovec* iov, int count, off_t offset);
    ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
    int (*openat)(int dirFd, const char* name, int flags, mode_t mode);
    int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
    int (*unlinkat)(int dirFd, const char* name, int flags);
    int (*syncfs)(int fd);
};

// The table in use. Tests replace entries while no other thread is in the
// file layer and put the originals back (see SystemCallsOverride in tests).
SystemCalls& systemCalls() noexcept;
// The real calls.
const SystemCalls& realSystemCalls() noexcept;

// An operating-system error: "<op> <path>: <the system's reason>".
Error systemError(std::string_view op, const std::filesystem::path& path, int errnum);

}  // namespace quorlix::io
