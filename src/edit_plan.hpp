// An edit plan: how an output is made from its input. Cleaning describes its
// output as a sequence of pieces — ranges of the input kept as they stand,
// literal bytes (a rewritten size field, a rebuilt box, an inserted block)
// and runs of zeros (bytes overwritten in place) — instead of building it, so
// that memory callers can materialise it and the file path can hand the
// ranges to the kernel without copying them through user space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace quorlix {

class EditPlan {
public:
    enum class PieceKind : std::uint8_t { Range, Literal, Zeros };

    struct Piece {
        PieceKind kind = PieceKind::Range;
        std::size_t offset = 0;  // Range: input offset; Literal: offset into literals()
        std::size_t length = 0;
    };

    // Appends input bytes [offset, offset + length); a range that continues
    // the previous one joins it. Empty ranges are ignored. The caller has
    // checked bounds.
    void keep(std::size_t offset, std::size_t length);
    // Appends bytes that are not in the input at this place.
    void insert(ByteView bytes);
    // Appends `length` zero bytes.
    void zeros(std::size_t length);

    // Overwrites output bytes [at, at + bytes.size()) with `bytes`, whatever
    // pieces they fall in; the range must lie inside the output planned so
    // far. Used for fields whose value is known only at the end (a RIFF size)
    // or flags inside a kept range (VP8X).
    void patch(std::size_t at, ByteView bytes);

    std::size_t outputSize() const noexcept { return size_; }
    const std::vector<Piece>& pieces() const noexcept { return pieces_; }
    ByteView literals() const noexcept { return literals_; }

    // True when the plan reproduces an input of `inputSize` bytes unchanged:
    // one range over all of it (or nothing for an empty input).
    bool isIdentity(std::size_t inputSize) const noexcept;

    // True when the plan's output over `input` is `input` itself, byte for
    // byte: the identity, or pieces that happen to put back the very bytes
    // they stand for (a size field rewritten with its own value). Builds
    // nothing.
    bool reproduces(ByteView input) const noexcept;

    // The output bytes, or only the first `limit` of them. Throws
    // std::bad_alloc like any allocation.
    Bytes materialize(ByteView input, std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
    // Writes the output bytes into `out`, whose size must be outputSize()
    // and which must not overlap `input`.
    void materializeInto(ByteView input, std::span<std::uint8_t> out) const noexcept;

private:
    std::vector<Piece> pieces_;
    Bytes literals_;
    std::size_t size_ = 0;
};

}  // namespace quorlix
