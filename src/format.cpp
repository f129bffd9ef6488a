/*
 * Recognises JPEG, PNG and WebP input by leading bytes alone; nothing past the first twelve is
 * compared, so a match doesn't prove a whole file.
 */
#include "bytes.hpp"
#include "internal.hpp"

namespace quorlix {

namespace {
constexpr std::string_view PNGSignature{"\x89PNG\r\n\x1a\n", 8};
}

bool isJPEG(ByteView input) noexcept { return input.size() >= 2 && input[0] == 0xFF && input[1] == 0xD8; }

bool isPNG(ByteView input) noexcept { return hasPrefix(input, PNGSignature); }

bool isWebP(ByteView input) noexcept {
    return input.size() >= 12 && fourCCAt(input, 0, "RIFF") && fourCCAt(input, 8, "WEBP");
}

}  // namespace quorlix
