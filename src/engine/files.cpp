// The file entry points, built on the in-memory front and the file layer
// (src/io/).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <new>

#include "io/files.hpp"
#include "quorlix/findings.hpp"
#include "io/input_file.hpp"
#include "io/plan_writer.hpp"
#include "io/verify_written.hpp"
#include "engine/front.hpp"
#include "engine/internal.hpp"

namespace quorlix {

namespace {

// How a file entry point loads `path` first: movies are mapped whatever
// their size (their walker reads only headers and the movie box), every
// other file as the file layer prefers. A file that cannot be opened here
// goes the usual way, which reports why.
io::InputFile::Load firstLoad(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return io::PreferredLoad;
    std::array<std::uint8_t, 4096> head{};
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (n > 0 && isMovie(ByteView(head.data(), static_cast<std::size_t>(n)))) return io::InputFile::Load::MapLarge;
    return io::PreferredLoad;
}

}  // namespace

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output) noexcept {
    return CleanFile(ctx, input, output, CleanOptions{});
}

CleanFileResult CleanFile(const Context& ctx, const std::filesystem::path& input,
                          const std::filesystem::path& output, const CleanOptions& options) noexcept {
    return cleanFileWith(ctx, input, output, options, nullptr);
}

CleanFileResult cleanFileWith(const Context& ctx, const std::filesystem::path& input,
                              const std::filesystem::path& output, const CleanOptions& options,
                              const io::FileTimes* times) noexcept {
    try {
        // The input is loaded once; the plan of its output is written
        // straight into the temporary file. A mapped input that another
        // process cuts short is loaded again by reading it.
        const io::InputFile::Load preferred = firstLoad(input);
        for (io::InputFile::Load load : {preferred, io::InputFile::Load::Read}) {
            io::InputFile in;
            unsigned inputMode = 0;
            if (Error err = io::InputFile::open(input, in, load, &inputMode)) return {{}, err};

            CleanPlan first = planClean(ctx, in.bytes(), options);
            if (in.truncated()) continue;
            if (first.error) return {{}, first.error};
            if (Error err = addLeftovers(ctx, in.bytes(), options, first)) return {{}, err};
            if (in.truncated()) continue;

            if (io::samePath(input, output) || io::namesInputEntry(input, output))
                return {{}, Error::New("input and output paths must differ")};

            // A FIFO or character device (/dev/null, /dev/stdout, a pipe) is
            // written directly, never replaced: the cleaned bytes are built
            // and checked first, then written.
            io::OutputKind kind = io::OutputKind::File;
            if (Error err = io::outputKind(output, kind)) return {{}, err};
            if (kind == io::OutputKind::Stream) {
                Bytes cleaned = first.plan.materialize(in.bytes());
                if (in.truncated()) continue;
                if (Error err = io::checkSecondPass(ctx, cleaned, options)) return {{}, err};
                if (Error err = io::writeStream(output, cleaned)) return {{}, err};
                return {std::move(first.report), Error()};
            }

            const unsigned mode = io::outputMode(inputMode, io::processUmask());
            Error err = io::writeAtomicWith(
                output, mode,
                [&](int fd, const std::filesystem::path& shown) {
                    const io::PlanInput planInput{in.bytes(), in.fd()};
                    // A movie keeps its size and its bytes in place: where
                    // the file system shares extents, only the blanks are
                    // written.
                    Error w;
                    if (load != io::InputFile::Load::MapLarge || !io::clonePlan(fd, shown, first.plan, planInput, w))
                        w = io::writePlan(fd, shown, first.plan, planInput);
                    if (!w && in.truncated()) return io::ErrInputChanged;
                    // Written: the bytes the plan holds (a whole rewritten
                    // document, for some formats) are not needed while the
                    // output is checked.
                    if (!w) first.plan = EditPlan{};
                    return w;
                },
                // The written file is checked while it goes to the disk; it
                // takes the input's place in memory. Its verdict comes once
                // it has replaced the output.
                [&](const std::filesystem::path& temp) {
                    return io::verifyWritten(ctx, temp, options, in, load, &output);
                },
                times);
            // Only writing the plan finds the input changed.
            if (err.is(io::ErrInputChanged) && load != io::InputFile::Load::Read) continue;
            if (err) return {{}, err};
            return {std::move(first.report), Error()};
        }
        return {{}, io::ErrInputChanged};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

namespace {

// Inspection of a file: loaded once, and read again if a mapped input is cut
// short meanwhile.
template <class Result, class Inspect>
Result inspectFile(const std::filesystem::path& input, Inspect inspect) noexcept {
    try {
        for (io::InputFile::Load load : {firstLoad(input), io::InputFile::Load::Read}) {
            io::InputFile in;
            if (Error err = io::InputFile::open(input, in, load)) return {{}, err};
            Result r = inspect(in.bytes());
            if (!in.truncated()) return r;
        }
        return {{}, io::ErrInputChanged};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

}  // namespace

bool movieFile(const std::filesystem::path& path) { return firstLoad(path) == io::InputFile::Load::MapLarge; }

CleanFileResult planFile(const Context& ctx, const std::filesystem::path& input, const CleanOptions& options) {
    try {
        for (io::InputFile::Load load : {firstLoad(input), io::InputFile::Load::Read}) {
            io::InputFile in;
            if (Error err = io::InputFile::open(input, in, load)) return {{}, err};
            CleanPlan plan = planClean(ctx, in.bytes(), options);
            if (in.truncated()) continue;
            if (Error err = addLeftovers(ctx, in.bytes(), options, plan)) return {{}, err};
            if (in.truncated()) continue;
            return {std::move(plan.report), std::move(plan.error)};
        }
        return {{}, io::ErrInputChanged};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

PlannedBytes planBytes(const Context& ctx, ByteView input, const CleanOptions& options) {
    CleanPlan plan = planClean(ctx, input, options);
    if (plan.error) return {{}, false, std::move(plan.error)};
    const bool changes = !plan.plan.isIdentity(input.size()) && !plan.plan.reproduces(input);
    return {std::move(plan.report), changes, Error()};
}

InfoResult InfoFile(const Context& ctx, const std::filesystem::path& input) noexcept {
    return inspectFile<InfoResult>(input, [&](ByteView bytes) { return InfoBytes(ctx, bytes); });
}

DetailedInfoResult InfoFileDetailed(const Context& ctx, const std::filesystem::path& input) noexcept {
    return inspectFile<DetailedInfoResult>(input, [&](ByteView bytes) { return InfoBytesDetailed(ctx, bytes); });
}

FindingsResult FindingsFile(const Context& ctx, const std::filesystem::path& input) noexcept {
    try {
        for (io::InputFile::Load load : {io::PreferredLoad, io::InputFile::Load::Read}) {
            io::InputFile in;
            if (Error err = io::InputFile::open(input, in, load)) return {{}, err};
            FindingsResult r = FindingsBytes(ctx, in.bytes());
            if (!in.truncated()) return r;
        }
        return {{}, io::ErrInputChanged};
    } catch (const std::bad_alloc&) {
        return {{}, outOfMemory()};
    }
}

}  // namespace quorlix
