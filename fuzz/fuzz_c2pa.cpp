// Runs the C2PA manifest detector over arbitrary bytes as JPEG and as PNG, and
// over the bytes taken directly as a JUMBF box inside a minimal PNG.
#include "engine/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorlix::Context ctx = quorlix::Context::Background();
    quorlix::ByteView input(data, size);
    quorlix::readC2PA(ctx, "jpeg", input);
    quorlix::readC2PA(ctx, "png", input);

    // Signature, then one caBX chunk holding the input (CRC not checked).
    quorlix::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(size >> shift));
    png.insert(png.end(), {'c', 'a', 'B', 'X'});
    png.insert(png.end(), data, data + size);
    png.insert(png.end(), {0, 0, 0, 0});
    quorlix::c2paPNGPresent(ctx, png);
    return 0;
}
