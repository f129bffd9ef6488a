// Finding the files of a batch: paths named by the user are always taken;
// folders are walked in name order without following symbolic links, taking
// only names with a listed ending and leaving hidden names out unless asked.
// Each walked folder is held open and looked into by descriptor, never again
// by its path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace quorlix::cli::batch {

// A file's identity, to recognise a file or folder however it is reached.
struct FileID {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileID&, const FileID&) = default;
    friend auto operator<=>(const FileID&, const FileID&) = default;
};

// A folder held open while its files wait to be processed: they are opened,
// and replaced, through it, so a folder on their path that is swapped for a
// symbolic link after the walk cannot lead anywhere else.
class Folder {
public:
    Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    int fd_;
    std::filesystem::path path_;
};

// One file to process.
struct Item {
    Item() = default;
    Item(std::filesystem::path path_, std::filesystem::path mirror_, bool named_, Error failure_ = {})
        : path(std::move(path_)), mirror(std::move(mirror_)), named(named_), failure(std::move(failure_)) {}

    std::filesystem::path path;    // as named, or the folder argument joined with the walked names
    std::filesystem::path mirror;  // where it goes under an output folder
    bool named = false;            // named by the user rather than found in a folder
    Error failure;                 // why the path could not be read, when it could not
    // A walked file: the folder it was found in, its name there, and the
    // file the walk saw (anything else found under that name is refused).
    std::shared_ptr<const Folder> folder;
    std::string name;
    FileID id;
};

struct WalkRules {
    bool recursive = false;
    bool hidden = false;
    std::vector<std::string> endings;  // lower case, each with its dot
    std::optional<FileID> exclude;     // a folder never walked into (the output folder)
};

// The default endings taken while walking.
inline constexpr std::string_view defaultEndings =
    "jpg,jpeg,jpe,jfif,png,webp,heic,heif,hif,avif,gif,mp4,mov,m4v,3gp,3g2,jxl,tif,tiff,dng,"
    "mp3,flac,ogg,oga,opus,spx,wav,aif,aiff,aifc,m4a,m4b,docx,docm,xlsx,xlsm,pptx,pptm,odt,ods,odp,odg,pdf";

// Reads a comma-separated list of endings ("jpg,.PNG"); false when it holds none.
bool parseEndings(std::string_view list, std::vector<std::string>& endings);

// Whether `name` ends in one of `endings`, in any letter case.
bool hasEnding(std::string_view name, const std::vector<std::string>& endings);

class Walker {
public:
    // Receives each file, and each path that could not be read (with its
    // failure set), in walking order.
    using Take = std::function<void(Item)>;
    using Stopped = std::function<bool()>;

    Walker(WalkRules rules, Take take, Stopped stopped)
        : rules_(std::move(rules)), take_(std::move(take)), stopped_(std::move(stopped)) {}

    // A path the user named: a file (through a symbolic link too) is taken
    // whatever its name; a folder is walked when the rules say recursive.
    void named(const std::filesystem::path& path);

private:
    void walkFolder(const std::shared_ptr<const Folder>& dir, const std::filesystem::path& mirror);
    void fail(const std::filesystem::path& path, Error failure);

    WalkRules rules_;
    Take take_;
    Stopped stopped_;
};

}  // namespace quorlix::cli::batch
