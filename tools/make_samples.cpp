// Writes small sample files that carry metadata, for trying the tool out:
//   quorlix_samples DIR   ->  DIR/sample.jpg, DIR/sample.png, DIR/sample.webp,
//                             DIR/sample.docx, DIR/sample.pdf
#include <cstdio>
#include <filesystem>

#include "sample_documents.hpp"
#include "sample_images.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool writeFile(const std::filesystem::path& path, const Bytes& data) {
    // Mode "wb" empties an existing file of that name and does not create missing directories, so
    // DIR must already exist.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The close comes first in the test so that it runs even after a short write. It also flushes
    // buffered data, so a full disk may only show up here.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // The chain stops at the first failure, leaving samples already written in place: if the PNG
    // fails, the JPEG stays and the other three are not attempted.
    if (!writeFile(dir / "sample.jpg", samples::sampleJPEG()) || !writeFile(dir / "sample.png", samples::samplePNG()) ||
        !writeFile(dir / "sample.webp", samples::sampleWebP()) || !writeFile(dir / "sample.docx", samples::sampleDOCX()) ||
        !writeFile(dir / "sample.pdf", samples::samplePDF())) {
        std::fprintf(stderr, "cannot write samples into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
