// Cleans an image in memory the way a service cleans an upload: read the
// file into a buffer, clean it under a deadline with a context that can be
// cancelled, tell the kinds of failure apart, and write the result.
//
//   clean_in_memory [-timeout-ms N] [-cancel] INPUT OUTPUT
//
// -cancel cancels the context before cleaning starts, as a service does when
// the client goes away; -timeout-ms sets the deadline (default 10000; 0 means
// it has already passed).
//
// Exit codes: 0 cleaned; 1 not a format quorlix cleans; 2 a damaged image;
// 3 metadata would remain; 4 cancelled or out of time; 5 usage, I/O or any
// other failure.
#include <quorlix/quorlix.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

enum Exit { Cleaned = 0, Unsupported = 1, Malformed = 2, Remains = 3, Stopped = 4, UsageOrIO = 5 };

// The whole file, or nothing when it cannot be read or exceeds what the
// library accepts (checked before reading, so a huge upload costs nothing).
std::optional<quorlix::Bytes> readFile(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > static_cast<std::uintmax_t>(quorlix::MaxInputBytes)) return std::nullopt;
    quorlix::Bytes data(size);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) return std::nullopt;
    return data;
}

bool writeFile(const std::filesystem::path& path, const quorlix::Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out.flush());
}

// Maps an error to an exit code by its kind. Error::is looks down the chain
// of wrapped errors, so the detail in the message does not matter.
int classify(const quorlix::Error& err) {
    if (err.is(quorlix::ErrUnsupportedImage)) return Unsupported;
    if (err.is(quorlix::ErrMalformedImage)) return Malformed;
    if (err.is(quorlix::ErrMetadataRemains)) return Remains;
    if (err.is(quorlix::ErrCanceled) || err.is(quorlix::ErrDeadlineExceeded)) return Stopped;
    return UsageOrIO;
}

int usage() {
    std::cerr << "usage: clean_in_memory [-timeout-ms N] [-cancel] INPUT OUTPUT\n";
    return UsageOrIO;
}

}  // namespace

int main(int argc, char** argv) {
    long timeoutMs = 10000;
    bool cancelFirst = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-cancel") {
            cancelFirst = true;
        } else if (arg == "-timeout-ms" && i + 1 < argc) {
            timeoutMs = std::strtol(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }
    if (argc - i != 2) return usage();
    const std::filesystem::path input = argv[i];
    const std::filesystem::path output = argv[i + 1];

    std::optional<quorlix::Bytes> data = readFile(input);
    if (!data) {
        std::cerr << "cannot read " << input << " (or it is larger than quorlix accepts)\n";
        return UsageOrIO;
    }

    // The context ends at the deadline or when cancel() is called, whichever
    // comes first. A service hands cancel() to whatever notices that the
    // client went away; it may be called from any thread, any number of times.
    auto [ctx, cancel] = quorlix::Context::WithTimeout(quorlix::Context::Background(),
                                                       std::chrono::milliseconds(timeoutMs));
    if (cancelFirst) cancel();

    // Clean neither throws nor keeps a reference to the input; the output
    // buffer belongs to the result.
    quorlix::CleanResult result = quorlix::Clean(ctx, *data);
    cancel();

    if (result.error) {
        const int code = classify(result.error);
        std::cerr << "not cleaned (" << code << "): " << result.error.message() << '\n';
        return code;
    }

    const quorlix::Report& report = result.report;
    std::cout << report.Format << ": " << report.InputBytes << " -> " << report.OutputBytes << " bytes;"
              << " removed EXIF " << report.Removed.EXIF << ", XMP " << report.Removed.XMP << ", IPTC "
              << report.Removed.IPTC << ", comments " << report.Removed.Comments << ", C2PA " << report.Removed.C2PA
              << '\n';

    if (!writeFile(output, result.output)) {
        std::cerr << "cannot write " << output << '\n';
        return UsageOrIO;
    }
    return Cleaned;
}
