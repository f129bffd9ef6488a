// Small file helpers for tests: a scratch directory that removes itself,
// reading and writing whole files, and the shared corpus location.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testfs {

// Sets the process umask for one scope.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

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

// Whether a program is on the PATH; tests that use an outside tool as an
// oracle skip without it.
inline bool haveCommand(std::string_view name) {
    const std::string command = "command -v " + std::string(name) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// What a shell command writes on standard output.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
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

// One row of the file table in the corpus README: the file, its format, the
// outcome the cleaning rules give it, and the whole line, whose columns name
// what exiftool and a container walk found in it.
struct CorpusRow {
    std::string name;
    std::string format;         // "jpeg", "png", "webp" or "other"
    std::string expectedError;  // empty when the file cleans
    std::string line;

    bool mentions(std::string_view word) const { return line.find(word) != std::string::npos; }
};

// The rows of the given format whose file is present; none without a corpus.
inline std::vector<CorpusRow> corpusRows(std::string_view format) {
    std::vector<CorpusRow> rows;
    std::ifstream readme(corpusDir() / "README.md");
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        for (std::size_t at = 1, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2)
            cells.push_back(line.substr(at + 1, bar - at - 1));
        if (cells.size() < 2 || cells[1] != format) continue;
        CorpusRow row{cells[0].substr(1, cells[0].size() - 2), cells[1], "", line};
        if (cells.back().rfind("error: ", 0) == 0) row.expectedError = cells.back().substr(7);
        if (fs::is_regular_file(corpusDir() / row.name)) rows.push_back(std::move(row));
    }
    return rows;
}
#endif

}  // namespace testfs
