// Finding the files of a batch; see walk.hpp.
#include "walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quote.hpp"

namespace quorlix::cli::batch {

namespace fs = std::filesystem;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string systemMessage(std::string_view op, const fs::path& path, int errnum) {
    return std::string(op) + " " + displayText(path.string()) + ": " + std::strerror(errnum);
}

}  // namespace

bool parseEndings(std::string_view list, std::vector<std::string>& endings) {
    endings.clear();
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && item.front() == '.') item.remove_prefix(1);
        if (item.empty()) continue;
        std::string ending = ".";
        for (char c : item) ending += lower(c);
        endings.push_back(std::move(ending));
    }
    return !endings.empty();
}

bool hasEnding(std::string_view name, const std::vector<std::string>& endings) {
    for (const std::string& ending : endings) {
        if (name.size() <= ending.size()) continue;  // a name is more than its ending
        std::string_view tail = name.substr(name.size() - ending.size());
        if (std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) { return lower(a) == b; }))
            return true;
    }
    return false;
}

void Walker::fail(const fs::path& path, std::string message) {
    take_(Item{path, fs::path(), true, std::move(message)});
}

void Walker::named(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail(path, systemMessage("stat", path, errno));
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        take_(Item{path, path.filename(), true, {}});
        return;
    }
    if (!rules_.recursive) {
        fail(path, "is a folder: add -r to walk it");
        return;
    }
    walkFolder(path, fs::path());
}

void Walker::walkFolder(const fs::path& dir, const fs::path& mirror) {
    // Names are read first and sorted, so the order is the same on every
    // file system and with one worker the files are cleaned in that order.
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        fail(dir, "open folder " + displayText(dir.string()) + ": " + ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!rules_.hidden && name.front() == '.') continue;
        names.push_back(std::move(name));
    }
    if (ec) {
        fail(dir, "read folder " + displayText(dir.string()) + ": " + ec.message());
        return;
    }
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        if (stopped_()) return;
        fs::path path = dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            fail(path, systemMessage("stat", path, errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (rules_.exclude && *rules_.exclude == FileID{st.st_dev, st.st_ino}) continue;
            walkFolder(path, mirror / name);
        } else if (S_ISREG(st.st_mode) && hasEnding(name, rules_.endings)) {
            take_(Item{std::move(path), mirror / name, false, {}});
        }
        // Symbolic links, devices, pipes and sockets are passed over.
    }
}

}  // namespace quorlix::cli::batch
