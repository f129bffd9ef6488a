// Comparing an output path with its input.
#include <system_error>

#include "io/files.hpp"

namespace quorlix::io {

namespace {

std::filesystem::path cleanAbsolute(const std::filesystem::path& p, std::error_code& ec) {
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return {};
    std::filesystem::path norm = abs.lexically_normal();
    // "dir/" names the same thing as "dir".
    if (norm.has_relative_path() && !norm.has_filename()) norm = norm.parent_path();
    return norm;
}

}  // namespace

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ea, eb;
    std::filesystem::path absA = cleanAbsolute(a, ea);
    std::filesystem::path absB = cleanAbsolute(b, eb);
    if (ea || eb) return a.native() == b.native();
    return absA.native() == absB.native();
}

bool namesInputEntry(const std::filesystem::path& input, const std::filesystem::path& output) {
    // weakly_canonical resolves every link along the path, the last name
    // included when it exists: the folder and name it gives are those of the
    // entry the path finally reaches.
    std::error_code ei, eo;
    std::filesystem::path in = std::filesystem::weakly_canonical(input, ei);
    std::filesystem::path out = std::filesystem::weakly_canonical(output, eo);
    if (ei || eo) return samePath(input, output);
    return in == out;
}

}  // namespace quorlix::io
