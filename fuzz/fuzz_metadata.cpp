// Feeds arbitrary payloads to the EXIF, XMP and IPTC decoders and to the value
// formatter.
#include <string>

#include "metadata/metadata.hpp"
#include "report/quote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorlix::ByteView input(data, size);

    // As found in a JPEG, and with the identifier put in front so the fuzzer
    // need not discover it.
    quorlix::parseEXIF(input);
    quorlix::Bytes exif(quorlix::EXIFIdentifier.begin(), quorlix::EXIFIdentifier.end());
    exif.insert(exif.end(), data, data + size);
    quorlix::parseEXIF(exif);

    quorlix::parseXMP(input);
    quorlix::parseIPTC(input);

    if (size >= 7) {
        std::uint16_t type = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
        std::uint32_t count = static_cast<std::uint32_t>(data[2] | (data[3] << 8) | (data[4] << 16));
        auto order = (data[5] & 1) ? quorlix::ByteOrder::BigEndian : quorlix::ByteOrder::LittleEndian;
        quorlix::formatValue(input.subspan(6), type, count, order);
    }
    quorlix::quoteText(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
