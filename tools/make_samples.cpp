// Writes small sample images that carry metadata, for trying the tool out:
//   quorlix_samples DIR   ->  DIR/sample.webp
#include <cstdio>
#include <filesystem>
#include <string>

#include "webp_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool writeFile(const std::filesystem::path& path, const Bytes& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

const std::string kXMP =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator><rdf:Seq><rdf:li>Sample Author</rdf:li>"
    "</rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

Bytes sampleWebP() {
    using namespace webp;
    // A little-endian TIFF header with an empty IFD0 stands in for EXIF here.
    const Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return file({vp8x(FlagICC | FlagEXIF | FlagXMP, 64, 48), chunk("ICCP", bytes("sample ICC profile")),
                 vp8lSolid(64, 48, 0xff2a7fd4), chunk("EXIF", exif), chunk("XMP ", bytes(kXMP))});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    if (!writeFile(dir / "sample.webp", sampleWebP())) {
        std::fprintf(stderr, "cannot write samples into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
