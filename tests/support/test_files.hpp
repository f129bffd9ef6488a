// Small file helpers for tests: a scratch directory that removes itself,
// reading and writing whole files, and the shared corpus location.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace testfs {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("quorlix-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // Names in the directory that start with `prefix`.
    std::vector<std::string> namesStartingWith(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) {
            std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        return names;
    }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

#ifdef QUORLIX_CORPUS_DIR
// The shared corpus of real files, when it is present.
inline fs::path corpusDir() { return fs::path(QUORLIX_CORPUS_DIR); }
inline bool haveCorpus() { return fs::is_directory(corpusDir()); }
// Corpus files whose extension is one of `exts` (lower case, with the dot).
inline std::vector<fs::path> corpusFiles(std::initializer_list<std::string> exts) {
    std::vector<fs::path> files;
    if (!haveCorpus()) return files;
    for (const auto& entry : fs::directory_iterator(corpusDir())) {
        std::string ext = entry.path().extension().string();
        for (const auto& e : exts)
            if (ext == e) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}
#endif

}  // namespace testfs
