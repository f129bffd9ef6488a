// Throughput of cleaning and inspection on synthetic files of realistic shape:
// a few metadata segments or chunks in front of a large image payload.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>

#include "quorlix/quorlix.h"
#include "quorlix/quorlix.hpp"

namespace {

using quorlix::Bytes;

// Builds synthetic JPEG, PNG and WebP files in memory and measures how fast the library cleans and
// inspects them, next to plain copies of the same bytes. The byte writers here feed the segment
// and chunk helpers, and those feed one builder per format. A benchmark builds its input before
// the timing loop, so generation costs nothing in the figures, and the fixed random seed gives the
// same file on each run. Two benchmarks instead read a file named in the environment and time the
// C++ and C calls on it.
void put(Bytes& out, std::string_view s) {
    for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
}
// Keeps the low 16 bits only: 2002 is 0x07D2 and becomes 07 D2. A caller has to keep larger values
// out.
void putBE16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void putBE32(Bytes& out, std::size_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void putLE32(Bytes& out, std::size_t v) {
    for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Entropy-coded-looking bytes: random, with every 0xFF stuffed by a zero.
Bytes scanData(std::size_t size) {
    // The fixed seed makes two runs measure identical bytes.
    std::mt19937 rng(42);
    Bytes out;
    out.reserve(size + size / 128);
    // Stuffed zeros count towards the size, so the result has size bytes, or one more when the
    // last random byte is 0xFF. It therefore never ends in a bare 0xFF, which would run into the
    // marker that makeJPEG appends.
    while (out.size() < size) {
        auto b = static_cast<std::uint8_t>(rng());
        out.push_back(b);
        if (b == 0xFF) out.push_back(0);
    }
    return out;
}

// The length field counts its own two bytes but not the marker, so a payload of 2000 bytes is
// written with length 2002. The field has 16 bits, which limits a payload to 65533 bytes.
void segment(Bytes& out, std::uint8_t code, const Bytes& payload) {
    out.push_back(0xFF);
    out.push_back(code);
    putBE16(out, payload.size() + 2);
    out.insert(out.end(), payload.begin(), payload.end());
}

// A little-endian EXIF payload: IFD0 with `entries` ASCII entries and one
// UNDEFINED MakerNote-like entry of `makerNote` bytes.
Bytes exifPayload(std::size_t entries, std::size_t makerNote) {
    Bytes tiff;
    put(tiff, std::string_view("II*\0\x08\0\0\0", 8));
    std::size_t n = entries + 1;
    // Offset of the first value, counted from the start of the TIFF header: 8 header bytes, a
    // 2-byte entry count, 12 bytes per entry and the 4-byte link to the next IFD. With 40 text
    // entries n is 41, so this is 8 + 2 + 492 + 4 = 506.
    std::size_t dataAt = 8 + 2 + 12 * n + 4;
    Bytes data;
    tiff.push_back(static_cast<std::uint8_t>(n));
    tiff.push_back(static_cast<std::uint8_t>(n >> 8));
    // Writes one 12-byte directory entry. The high byte of the type is a constant zero, which
    // suits the two types used here, 2 and 7.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::size_t count, std::size_t offset) {
        tiff.push_back(static_cast<std::uint8_t>(tag));
        tiff.push_back(static_cast<std::uint8_t>(tag >> 8));
        tiff.push_back(static_cast<std::uint8_t>(type));
        tiff.push_back(0);
        putLE32(tiff, count);
        putLE32(tiff, offset);
    };
    for (std::size_t i = 0; i < entries; ++i) {
        // The offset is taken before the value is appended, so it points at the place where that
        // value will start. Tags count up from 0x0100, which keeps the directory sorted with
        // 0x927C last.
        entry(static_cast<std::uint16_t>(0x0100 + i), 2, 16, dataAt + data.size());
        put(data, "Camera model 00\0");
    }
    entry(0x927C, 7, makerNote, dataAt + data.size());
    for (std::size_t i = 0; i < makerNote; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
    // A zero link says that no further IFD follows. These are the 4 bytes already counted in
    // dataAt.
    putLE32(tiff, 0);
    tiff.insert(tiff.end(), data.begin(), data.end());
    Bytes payload;
    // The prefix is added last because the offsets above count from the TIFF header, not from the
    // start of the payload.
    put(payload, std::string_view("Exif\0\0", 6));
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return payload;
}

Bytes makeJPEG(std::size_t scanBytes) {
    Bytes out{0xFF, 0xD8};
    segment(out, 0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    segment(out, 0xE1, exifPayload(40, 20000));
    Bytes xmp;
    // The explicit length keeps the terminating NUL, which is part of the identifier; a view made
    // from the bare literal would stop in front of it.
    put(xmp, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
    put(xmp, std::string(4000, 'x'));
    segment(out, 0xE1, xmp);
    segment(out, 0xED, Bytes(2000, 0x1C));
    segment(out, 0xFE, Bytes(100, 'c'));
    // Parentheses matter here: this is 65 bytes of value 1, one table header and 64 entries, while
    // braces would make a two-byte vector.
    segment(out, 0xDB, Bytes(65, 1));
    segment(out, 0xC0, Bytes{8, 0, 16, 0, 16, 1, 1, 0x11, 0});
    segment(out, 0xDA, Bytes{1, 1, 0, 0, 63, 0});
    Bytes scan = scanData(scanBytes);
    out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// The length covers the data alone, so a chunk takes 12 bytes more than its data.
void chunk(Bytes& out, std::string_view type, const Bytes& data) {
    putBE32(out, data.size());
    put(out, type);
    out.insert(out.end(), data.begin(), data.end());
    putBE32(out, 0);  // CRCs are never checked
}

Bytes makePNG(std::size_t idatBytes) {
    Bytes out;
    put(out, "\x89PNG\r\n\x1a\n");
    chunk(out, "IHDR", Bytes(13, 1));
    chunk(out, "iCCP", Bytes(3000, 2));
    for (int i = 0; i < 20; ++i) chunk(out, "tEXt", Bytes(200, 't'));
    Bytes data = scanData(64 * 1024);
    // Repeats one 64 KiB block until at least idatBytes are written; 1 MiB takes 16 chunks. Many
    // chunks give the walker more steps than a single large one would.
    for (std::size_t done = 0; done < idatBytes; done += data.size()) chunk(out, "IDAT", data);
    chunk(out, "IEND", {});
    return out;
}

Bytes makeWebP(std::size_t imageBytes) {
    Bytes body;
    put(body, "WEBP");
    auto riffChunk = [&](std::string_view type, const Bytes& data) {
        put(body, type);
        putLE32(body, data.size());
        body.insert(body.end(), data.begin(), data.end());
        // An odd chunk gets a padding byte that its own size field leaves out, though the RIFF
        // size below includes it.
        if (data.size() % 2) body.push_back(0);
    };
    // The flag byte 0x2C announces the ICC, EXIF and XMP chunks written below, so the header
    // agrees with the content.
    riffChunk("VP8X", Bytes{0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    riffChunk("ICCP", Bytes(3000, 2));
    riffChunk("VP8 ", scanData(imageBytes));
    riffChunk("EXIF", exifPayload(40, 2000));
    riffChunk("XMP ", Bytes(4000, 'x'));
    Bytes out;
    put(out, "RIFF");
    // The body already starts with WEBP, so the size covers those four bytes and leaves out only
    // the RIFF tag and this field.
    putLE32(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void reportBytes(benchmark::State& state, std::size_t size) {
    // The rate counts input bytes, not output bytes, so cleaning and copying runs can be compared
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CleanJPEG(benchmark::State& state) {
    Bytes in = makeJPEG(static_cast<std::size_t>(state.range(0)));
    auto ctx = quorlix::Context::Background();
    // The returned result is destroyed within the same iteration, so releasing it is timed too.
    for (auto _ : state) benchmark::DoNotOptimize(quorlix::Clean(ctx, in));
    reportBytes(state, in.size());
}
BENCHMARK(BM_CleanJPEG)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20);

void BM_CleanPNG(benchmark::State& state) {
    Bytes in = makePNG(static_cast<std::size_t>(state.range(0)));
    auto ctx = quorlix::Context::Background();
    for (auto _ : state) benchmark::DoNotOptimize(quorlix::Clean(ctx, in));
    reportBytes(state, in.size());
}
BENCHMARK(BM_CleanPNG)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20);

void BM_CleanWebP(benchmark::State& state) {
    Bytes in = makeWebP(static_cast<std::size_t>(state.range(0)));
    auto ctx = quorlix::Context::Background();
    for (auto _ : state) benchmark::DoNotOptimize(quorlix::Clean(ctx, in));
    reportBytes(state, in.size());
}
BENCHMARK(BM_CleanWebP)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20);

// The floors for cleaning in memory: copying the same bytes into a buffer
// that is already there, and into a new one (as Clean must: its output is a
// new vector). 64 MiB is far beyond the caches, as in the cleaning runs.
void BM_MemcpyInto(benchmark::State& state) {
    Bytes in = makeJPEG(static_cast<std::size_t>(state.range(0)));
    // Filling the vector touches its pages before timing starts, so the loop measures the copy and
    // no first-touch page faults.
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        // Makes the compiler treat the copied bytes as observed; otherwise it could drop the copy.
        benchmark::ClobberMemory();
    }
    reportBytes(state, in.size());
}
BENCHMARK(BM_MemcpyInto)->Arg(64 << 20);

void BM_CopyNew(benchmark::State& state) {
    Bytes in = makeJPEG(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes out(in.begin(), in.end());
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, in.size());
}
BENCHMARK(BM_CopyNew)->Arg(64 << 20);

// The same into a new buffer given huge pages before it is written, as Clean
// gives its output: the least a new 64 MiB output can cost on this kernel.
void BM_CopyNewHugePages(benchmark::State& state) {
    Bytes in = makeJPEG(static_cast<std::size_t>(state.range(0)));
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    for (auto _ : state) {
        Bytes out;
        // Reserving allocates without writing. The advice has to come before the insert, since it
        // is the first write that decides how a page is backed.
        out.reserve(in.size());
        // Rounds the start up and the end down to 2 MiB, so the advice covers whole huge pages
        // inside the buffer. A 64 MiB buffer at 0x201000 gives 0x400000 to 0x4200000, which is 62
        // MiB or 31 pages.
        const auto first = (reinterpret_cast<std::uintptr_t>(out.data()) + huge - 1) & ~(huge - 1);
        const auto last = (reinterpret_cast<std::uintptr_t>(out.data()) + in.size()) & ~(huge - 1);
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        out.insert(out.end(), in.begin(), in.end());
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, in.size());
}
BENCHMARK(BM_CopyNewHugePages)->Arg(64 << 20);

// Cleaning into a buffer the caller owns and reuses, the counterpart of
// BM_MemcpyInto: the target is at least 0.6 of its throughput.
template <Bytes (*Make)(std::size_t)>
void BM_CleanInto(benchmark::State& state) {
    Bytes in = Make(static_cast<std::size_t>(state.range(0)));
    // Sized once from the bound and reused by each iteration, so no allocation of the output is
    // timed.
    Bytes out(quorlix::CleanBound(in.size()));
    auto ctx = quorlix::Context::Background();
    for (auto _ : state) {
        quorlix::CleanIntoResult r = quorlix::CleanInto(ctx, in, out);
        if (r.error) state.SkipWithError(r.error.message().c_str());
        benchmark::DoNotOptimize(r.size);
        benchmark::ClobberMemory();
    }
    reportBytes(state, in.size());
}
BENCHMARK(BM_CleanInto<makeJPEG>)->Name("BM_CleanIntoJPEG")->Arg(64 << 20);
BENCHMARK(BM_CleanInto<makePNG>)->Name("BM_CleanIntoPNG")->Arg(64 << 20);
BENCHMARK(BM_CleanInto<makeWebP>)->Name("BM_CleanIntoWebP")->Arg(64 << 20);

// The file named by QUORLIX_BENCH_INPUT, cleaned in memory through the C++
// interface and through the C one: what a binding's call is measured against
// (bench/python_bench.py).
Bytes givenInput(benchmark::State& state) {
    const char* path = std::getenv("QUORLIX_BENCH_INPUT");
    if (path == nullptr) {
        // Skipping before the loop makes the loop run zero times, so the empty vector returned
        // here is never cleaned.
        state.SkipWithError("QUORLIX_BENCH_INPUT names no file");
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_CleanGiven(benchmark::State& state) {
    Bytes in = givenInput(state);
    auto ctx = quorlix::Context::Background();
    for (auto _ : state) benchmark::DoNotOptimize(quorlix::Clean(ctx, in));
}
BENCHMARK(BM_CleanGiven);

void BM_CleanGivenC(benchmark::State& state) {
    Bytes in = givenInput(state);
    for (auto _ : state) {
        quorlix_result* r = quorlix_clean(in.data(), in.size(), nullptr);
        benchmark::DoNotOptimize(r);
        // Freed inside the loop, matching the C++ variant, whose result also dies in each
        // iteration.
        quorlix_result_free(r);
    }
}
BENCHMARK(BM_CleanGivenC);

void BM_InfoJPEG(benchmark::State& state) {
    Bytes in = makeJPEG(1 << 20);
    auto ctx = quorlix::Context::Background();
    for (auto _ : state) benchmark::DoNotOptimize(quorlix::InfoBytes(ctx, in));
    reportBytes(state, in.size());
}
BENCHMARK(BM_InfoJPEG);

// Decoding dominates: 40 text entries and a 20 kB MakerNote printed in full.
void BM_InfoJPEGDetailed(benchmark::State& state) {
    Bytes in = makeJPEG(1 << 20);
    auto ctx = quorlix::Context::Background();
    for (auto _ : state) benchmark::DoNotOptimize(quorlix::InfoBytesDetailed(ctx, in));
    reportBytes(state, in.size());
}
BENCHMARK(BM_InfoJPEGDetailed);

}  // namespace
