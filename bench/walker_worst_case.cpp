// Times every walker on the slowest shapes of input known for it, built at
// the largest accepted size, and prints how long each took against the
// walker deadline. The shapes are the ones the fuzzers' slowest inputs have
// in common: as many of the smallest containers as fit, and entropy-coded
// data where every other byte is 0xFF.
//   quorlix_walker_worst_case [MiB]     default: the size limit (512 MiB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/internal.hpp"
#include "quorlix/quorlix.hpp"

namespace {

using quorlix::Bytes;

// Fills `out` up to `size` with copies of `unit` after `head`, then `tail`.
Bytes repeated(std::size_t size, const Bytes& head, const Bytes& unit, const Bytes& tail) {
    Bytes out(head);
    // Reserving the final size at once avoids regrowth, which would copy the data and briefly hold
    // two buffers. Units are rounded down, so the result does not exceed size.
    out.reserve(size);
    // Unsigned arithmetic: size must be at least head plus tail, and the unit must not be empty.
    const std::size_t room = size - head.size() - tail.size();
    for (std::size_t n = room / unit.size(); n > 0; --n) out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Reads exactly four characters from type. The checksum is written as zeros, and an empty chunk
// takes 12 bytes, so 512 MiB holds about 44.7 million of them.
Bytes pngChunk(const char* type, const Bytes& payload) {
    Bytes out = be32(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Unlike a description of parts, this holds the complete input in memory, ready to be passed to
// each operation.
struct Shape {
    const char* name;
    Bytes input;
};

}  // namespace

int main(int argc, char** argv) {
    // The argument is in MiB, while the default is already a byte count.
    const std::size_t size =
        argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : static_cast<std::size_t>(quorlix::MaxInputBytes);
    const Bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const Bytes ihdr = pngChunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
    const Bytes iend = pngChunk("IEND", {});
    Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};

    // All eleven inputs are built before the first is timed and stay alive to the end, so the
    // program needs about eleven times the input size, 5.5 GiB at 512 MiB, besides what the
    // walkers use.
    std::vector<Shape> shapes;
    shapes.push_back({"jpeg: empty APP0 segments (kept)", repeated(size, soi, {0xFF, 0xE0, 0x00, 0x02}, concat({sos, eoi}))});
    shapes.push_back({"jpeg: empty COM segments (dropped)", repeated(size, soi, {0xFF, 0xFE, 0x00, 0x02}, concat({sos, eoi}))});
    shapes.push_back({"jpeg: empty APP11 segments (C2PA reader)", repeated(size, soi, {0xFF, 0xEB, 0x00, 0x02}, concat({sos, eoi}))});
    // Restart markers have no length field, so the unit is two bytes, half the size of an empty
    // segment.
    shapes.push_back({"jpeg: RST markers before the scan", repeated(size, soi, {0xFF, 0xD0}, concat({sos, eoi}))});
    // In this shape and the next, a search for 0xFF finds one at every second byte, so there is no
    // long run to skip. Here the pairs are stuffed data bytes; in the next they are restart
    // markers.
    shapes.push_back({"jpeg: scan of FF 00 pairs", repeated(size, concat({soi, sos}), {0xFF, 0x00}, eoi)});
    shapes.push_back({"jpeg: scan of FF D0 pairs", repeated(size, concat({soi, sos}), {0xFF, 0xD0}, eoi)});
    shapes.push_back({"png: empty ancillary chunks (kept)", repeated(size, concat({png, ihdr}), pngChunk("abCd", {}), iend)});
    shapes.push_back({"png: empty tIME chunks (dropped)", repeated(size, concat({png, ihdr}), pngChunk("tIME", {}), iend)});
    shapes.push_back({"png: empty caBX chunks (C2PA reader)", repeated(size, concat({png, ihdr}), pngChunk("caBX", {}), iend)});
    // A WebP chunk header is 8 bytes and carries no checksum, so about 67 million fit into 512
    // MiB. No tail is needed, as the format has no end chunk.
    shapes.push_back({"webp: empty unknown chunks (kept)", repeated(size, riff, {'A', 'B', 'C', 'D', 0, 0, 0, 0}, {})});
    shapes.push_back({"webp: empty EXIF chunks (dropped)", repeated(size, riff, {'E', 'X', 'I', 'F', 0, 0, 0, 0}, {})});

    const double deadline = std::chrono::duration<double>(quorlix::WalkerDeadline).count();
    double worst = 0;
    std::printf("input size %zu bytes, walker deadline %.0f s\n", size, deadline);
    for (const Shape& shape : shapes) {
        const quorlix::Context ctx = quorlix::Context::Background();
        struct Op {
            const char* name;
            std::function<std::string()> run;
        };
        // The closures refer to ctx and shape of this iteration, so the list must not outlive it.
        // Each returns only the error text, which means the result is destroyed inside the timed
        // call.
        const std::vector<Op> ops = {
            {"clean", [&] { return quorlix::Clean(ctx, shape.input).error.message(); }},
            {"info", [&] { return quorlix::InfoBytes(ctx, shape.input).error.message(); }},
            {"info -v", [&] { return quorlix::InfoBytesDetailed(ctx, shape.input).error.message(); }},
        };
        for (const Op& op : ops) {
            const auto start = std::chrono::steady_clock::now();
            const std::string error = op.run();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            worst = std::max(worst, seconds);
            // A failed operation prints its error in place of ok and the remaining ones still run.
            std::printf("%-44s %-8s %7.2f s  %s\n", shape.name, op.name, seconds, error.empty() ? "ok" : error.c_str());
        }
    }
    std::printf("worst %.2f s of %.0f s\n", worst, deadline);
    // Neither an error nor a slow run changes the status; the printed figures are the result.
    return 0;
}
