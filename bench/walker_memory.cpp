// Peak memory and time of the file entry points on the inputs that cost the
// most memory per input byte: as many of the smallest containers as fit.
// Each run is a child process of its own, so its peak resident size (which
// counts the input's pages as they are read) is its own; the figure shown is
// that peak against the input's size, the target being at most 1.5.
//   quorlix_walker_memory [MiB...]     default: 64 and 512
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace {

using quorlix::Bytes;
namespace fs = std::filesystem;

// Writes `head`, copies of `unit` up to `size` bytes in all, then `tail`.
void writeRepeated(const fs::path& path, std::size_t size, const Bytes& head, const Bytes& unit, const Bytes& tail) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto put = [&](const Bytes& b) { out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size())); };
    put(head);
    Bytes block;
    // The sizes are unsigned, so size must be at least head plus tail.
    const std::size_t room = size - head.size() - tail.size();
    // Copies are gathered into blocks of about 1 MiB to avoid a stream call for each tiny unit. A
    // 3-byte unit gives 349525 copies per block; the lower bound of 1 serves units larger than a
    // block. The unit must not be empty.
    const std::size_t perBlock = std::max<std::size_t>(1, (std::size_t{1} << 20) / unit.size());
    for (std::size_t i = 0; i < perBlock; ++i) block.insert(block.end(), unit.begin(), unit.end());
    // Rounds down, so the file can end up to one unit short of size. At 64 MiB the GIF shapes have
    // 67108835 bytes of room, which makes 22369611 units: 64 full blocks and 11 single units, 2
    // bytes short.
    std::size_t units = room / unit.size();
    for (; units >= perBlock; units -= perBlock) put(block);
    for (; units > 0; --units) put(unit);
    put(tail);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parts stay separate so that the input is streamed to disk and never held whole by the
// parent. A forked child starts out sharing its parent's pages, so a large parent would blur the
// child's figure.
struct Shape {
    const char* name;
    Bytes head, unit, tail;
};

enum class Op { Clean, Thorough, Info, Detailed };
const char* opName(Op op) {
    switch (op) {
        case Op::Clean: return "clean";
        case Op::Thorough: return "clean -thorough";
        case Op::Info: return "info";
        case Op::Detailed: return "info -v";
    }
    // Reached only by a value that is no enumerator.
    return "";
}

// Runs `op` in a child; its peak resident bytes, seconds and error text.
struct Run {
    // The defaults describe a run that could not be started or waited for: no figures and not ok.
    long peakBytes = 0;
    double seconds = 0;
    bool ok = false;
};

// The child does the work and reports back through its exit status alone, while the parent reads
// time and memory from outside. The output file is removed afterwards, so each operation starts
// without one.
Run runChild(Op op, const fs::path& input, const fs::path& output) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const quorlix::Context ctx = quorlix::Context::Background();
        quorlix::Error err;
        switch (op) {
            case Op::Clean: err = quorlix::CleanFile(ctx, input, output).error; break;
            case Op::Thorough: err = quorlix::CleanFile(ctx, input, output, {.Thorough = true}).error; break;
            case Op::Info: err = quorlix::InfoFile(ctx, input).error; break;
            case Op::Detailed: err = quorlix::InfoFileDetailed(ctx, input).error; break;
        }
        if (err) std::fprintf(stderr, "  %s: %s\n", opName(op), err.message().c_str());
        // Leaves without flushing stdio or running static destructors, so text the parent had
        // buffered before the fork is not printed a second time.
        std::_Exit(err ? 1 : 0);
    }
    Run run;
    int status = 0;
    struct rusage usage {};
    // wait4 returns the usage of this one child. The total over all children would carry the
    // largest earlier peak into later rows.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux reports ru_maxrss in KiB.
    run.peakBytes = usage.ru_maxrss * 1024L;
    // A child killed by a signal, for instance when memory runs out, has not exited normally and
    // counts as failed.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The info operations write no output; removing a file that does not exist is no error.
    fs::remove(output);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    // Arguments are in MiB: 64 becomes 67108864 bytes.
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10) << 20);
    if (sizes.empty()) sizes = {std::size_t{64} << 20, std::size_t{512} << 20};

    const Bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    const Bytes gifHead = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    const Bytes gifImage = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
    // An empty JPEG segment is four bytes, since its length of 2 covers only the length field
    // itself. At 512 MiB that comes to roughly 134 million segments. The shapes differ in whether
    // the units are kept or dropped and whether they stand before or between scans.
    const std::vector<Shape> shapes = {
        {"gif: empty comment extensions", gifHead, {0x21, 0xFE, 0x00}, concat({gifImage, {0x3B}})},
        {"gif: empty unknown extensions", gifHead, {0x21, 0x99, 0x00}, concat({gifImage, {0x3B}})},
        {"jpeg: empty COM segments before the scan", soi, {0xFF, 0xFE, 0x00, 0x02}, concat({sos, {0x00}, eoi})},
        {"jpeg: empty APP0 segments before the scan", soi, {0xFF, 0xE0, 0x00, 0x02}, concat({sos, {0x00}, eoi})},
        {"jpeg: empty APP11 segments before the scan", soi, {0xFF, 0xEB, 0x00, 0x02}, concat({sos, {0x00}, eoi})},
        {"jpeg: kept APP0 and dropped COM in turn", soi, {0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xFE, 0x00, 0x02},
         concat({sos, {0x00}, eoi})},
        {"jpeg: empty COM segments between scans", concat({soi, sos, {0x00}}), {0xFF, 0xFE, 0x00, 0x02}, eoi},
        {"jpeg: kept DHT and dropped COM between scans", concat({soi, sos, {0x00}}),
         {0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xFE, 0x00, 0x02}, eoi},
        {"jpeg: empty APP5 segments between scans", concat({soi, sos, {0x00}}), {0xFF, 0xE5, 0x00, 0x02}, eoi},
    };

    // The process id keeps runs made at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("quorlix-walker-memory-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path input = dir / "input", output = dir / "output";
    double worstRatio = 0, worstSeconds = 0;
    bool allOK = true;
    for (std::size_t size : sizes) {
        std::printf("input size %zu MiB\n", size >> 20);
        for (const Shape& shape : shapes) {
            writeRepeated(input, size, shape.head, shape.unit, shape.tail);
            // Uses the real file size, because whole units seldom fill the requested size exactly.
            const double bytes = static_cast<double>(fs::file_size(input));
            for (Op op : {Op::Clean, Op::Thorough, Op::Info, Op::Detailed}) {
                const Run run = runChild(op, input, output);
                const double ratio = static_cast<double>(run.peakBytes) / bytes;
                worstRatio = std::max(worstRatio, ratio);
                worstSeconds = std::max(worstSeconds, run.seconds);
                // Tracked apart from the ratio: a run that never started has a peak of zero and
                // would otherwise look like the best one.
                allOK &= run.ok;
                std::printf("  %-44s %-16s peak %6.2f x input  %6.2f s  %s\n", shape.name, opName(op), ratio,
                            run.seconds, run.ok ? "ok" : "FAILED");
                std::fflush(stdout);
            }
        }
    }
    fs::remove_all(dir);
    std::printf("worst peak %.2f x input (target 1.50), worst time %.2f s (walker deadline 30 s)%s\n", worstRatio,
                worstSeconds, allOK ? "" : ", some runs failed");
    // The status is 0 only if each run succeeded and the worst peak is within 1.5 times the input.
    // The time is printed but does not affect it.
    return allOK && worstRatio <= 1.5 ? 0 : 1;
}
