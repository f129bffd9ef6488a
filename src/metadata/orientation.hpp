// The EXIF Orientation value: read from the EXIF that cleaning removes, and
// written back alone as a minimal EXIF block when the caller keeps it.
#pragma once

#include <cstdint>
#include <optional>

#include "quorlix/quorlix.hpp"

namespace quorlix {

struct Orientation {
    std::uint16_t value = 0;  // 2 to 8
    ByteOrder order = ByteOrder::BigEndian;
};

// The Orientation of IFD0 (tag 0x0112, one SHORT) in TIFF data that starts
// with its byte-order mark. Nothing when the tag is absent, malformed, 1
// (the picture is upright) or outside 1 to 8.
std::optional<Orientation> readOrientation(ByteView tiff) noexcept;

// TIFF data carrying only that Orientation, in its byte order: 26 bytes.
Bytes orientationTIFF(const Orientation& orientation);

}  // namespace quorlix
