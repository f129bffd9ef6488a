// Finding the files of a batch; see walk.hpp.
#include "walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "report/quote.hpp"

namespace quorlix::cli::batch {

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes the error number as an argument because calls made while the text is built may change
// errno.
Error systemMessage(std::string_view op, const fs::path& path, int errnum) {
    return namedError(std::string(op) + " ", path.string(), ": " + std::string(std::strerror(errnum)));
}

}  // namespace

// Replaces what `endings` held. "jpg,.PNG" gives ".jpg" and ".png", the form hasEnding needs; ","
// gives an empty list and false.
bool parseEndings(std::string_view list, std::vector<std::string>& endings) {
    endings.clear();
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && item.front() == '.') item.remove_prefix(1);
        // Drops the empty items of lists such as "jpg,,png", which would otherwise become a bare
        // ".".
        if (item.empty()) continue;
        std::string ending = ".";
        for (char c : item) ending += lower(c);
        endings.push_back(std::move(ending));
    }
    return !endings.empty();
}

bool hasEnding(std::string_view name, const std::vector<std::string>& endings) {
    for (const std::string& ending : endings) {
        // Also keeps the subtraction below from wrapping around. ".jpg" does not match ".jpg",
        // while "a.JPG" does.
        if (name.size() <= ending.size()) continue;  // a name is more than its ending
        std::string_view tail = name.substr(name.size() - ending.size());
        if (std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) { return lower(a) == b; }))
            return true;
    }
    return false;
}

// Failures travel through the same callback as files, so they arrive in walking order and the walk
// can go on.
void Walker::fail(const fs::path& path, Error failure) {
    take_(Item{path, fs::path(), true, std::move(failure)});
}

// Items share ownership of their folder, so the descriptor closes only when the walk and the last
// waiting item have let go of it.
Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

void Walker::named(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail(path, systemMessage("stat", path, errno));
        return;
    }
    // The mirror is the file name alone: "a/b.jpg" goes to "b.jpg" under the output folder.
    if (!S_ISDIR(st.st_mode)) {
        take_(Item{path, path.filename(), true});
        return;
    }
    if (!rules_.recursive) {
        fail(path, Error::New("is a folder: add -r to walk it"));
        return;
    }
    // A folder named by the user may be reached through a link; what lies
    // below it is not.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(path, systemMessage("open folder", path, errno));
        return;
    }
    // The mirror starts empty, so the named folder itself is left out: for "photos",
    // "photos/x/a.jpg" maps to "x/a.jpg".
    walkFolder(std::make_shared<const Folder>(fd, path), fs::path());
}

void Walker::walkFolder(const std::shared_ptr<const Folder>& dir, const fs::path& mirror) {
    // Names are read first and sorted, so the order is the same on every
    // file system and with one worker the files are cleaned in that order.
    std::vector<std::string> names;
    {
        // A second descriptor is needed because closedir closes the one given to fdopendir, while
        // dir's own must stay open for the lookups below.
        const int listFd = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (list == nullptr) {
            // Saved before close, which may overwrite errno.
            const int e = errno;
            if (listFd >= 0) ::close(listFd);
            fail(dir->path(), systemMessage("open folder", dir->path(), e));
            return;
        }
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be zero beforehand.
        errno = 0;
        while (const dirent* entry = ::readdir(list)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (!rules_.hidden && name.front() == '.') continue;
            names.push_back(std::move(name));
        }
        const int e = errno;
        ::closedir(list);
        // After a read error the names gathered so far are dropped, and the folder is reported
        // once instead of being walked in part.
        if (e != 0) {
            fail(dir->path(), systemMessage("read folder", dir->path(), e));
            return;
        }
    }
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        // Asked before each entry at every depth, so a stop inside a subfolder ends the outer
        // loops as well.
        if (stopped_()) return;
        fs::path path = dir->path() / name;
        struct stat st {};
        if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(path, systemMessage("stat", path, errno));
            continue;
        }
        const FileID id{st.st_dev, st.st_ino};
        if (S_ISDIR(st.st_mode)) {
            // Compared by identity, so the excluded folder is recognised however its path was
            // spelled.
            if (rules_.exclude && *rules_.exclude == id) continue;
            const int fd = ::openat(dir->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened {};
            // The folder may be replaced between fstatat and openat. O_NOFOLLOW refuses a link,
            // and comparing identities catches a different folder.
            if (fd < 0 || ::fstat(fd, &opened) != 0 || FileID{opened.st_dev, opened.st_ino} != id) {
                // Swapped for something else since it was looked at.
                const int e = fd < 0 ? errno : ENOTDIR;
                if (fd >= 0) ::close(fd);
                fail(path, systemMessage("open folder", path, e));
                continue;
            }
            walkFolder(std::make_shared<const Folder>(fd, path), mirror / name);
        } else if (S_ISREG(st.st_mode) && hasEnding(name, rules_.endings)) {
            Item item{std::move(path), mirror / name, false};
            // Sharing the folder keeps its descriptor open until this item is done, even after the
            // walk has moved on.
            item.folder = dir;
            item.name = name;
            item.id = id;
            take_(std::move(item));
        }
        // Symbolic links, devices, pipes and sockets are passed over.
    }
}

}  // namespace quorlix::cli::batch
