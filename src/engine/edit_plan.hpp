// An edit plan: how an output is made from its input. Cleaning describes its
// output as a sequence of pieces — ranges of the input kept as they stand,
// literal bytes (a rewritten size field, a rebuilt box, an inserted block)
// and runs of zeros (bytes overwritten in place) — instead of building it, so
// that memory callers can materialise it and the file path can hand the
// ranges to the kernel without copying them through user space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/policy.hpp"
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

    // The pieces in order, unpacked one at a time (see Packed below).
    class Pieces {
    public:
        class iterator {
        public:
            Piece operator*() const noexcept { return piece_; }
            iterator& operator++() noexcept;
            bool operator==(std::default_sentinel_t) const noexcept { return done_; }

        private:
            friend class Pieces;
            void load() noexcept;
            const EditPlan* plan_ = nullptr;
            std::size_t index_ = 0;  // pieces read so far
            std::size_t block_ = 0;
            std::size_t at_ = 0;     // in the block
            std::size_t rangeEnd_ = 0, literalEnd_ = 0;
            Piece piece_;
            bool done_ = false;
        };
        iterator begin() const noexcept;
        std::default_sentinel_t end() const noexcept { return {}; }
        std::size_t size() const noexcept;

    private:
        friend class EditPlan;
        explicit Pieces(const EditPlan* plan) noexcept : plan_(plan) {}
        const EditPlan* plan_;
    };

    // Appends input bytes [offset, offset + length); a range that continues
    // the previous one joins it. Empty ranges are ignored. The caller has
    // checked bounds.
    void keep(std::size_t offset, std::size_t length);
    // Appends bytes that are not in the input at this place.
    void insert(ByteView bytes);
    // insert() for bytes the plan may take over, as a whole new output
    // written elsewhere is: the first literal is moved in, not copied.
    void insertOwned(Bytes&& bytes);
    // Room for `length` literal bytes that are not yet part of the output:
    // the caller writes them through stashed() and places them later with
    // insertStashed(), so that bytes made elsewhere (a cleaned file inside
    // this one) are written once, straight into the plan. Returns their
    // offset among the literals; a later stash or insert may move the
    // literals, never the offset.
    std::size_t stash(std::size_t length);
    std::span<std::uint8_t> stashed(std::size_t offset, std::size_t length) noexcept {
        return {literals_.data() + offset, length};
    }
    // insert() for stashed bytes: appends them to the output without a copy.
    void insertStashed(std::size_t offset, std::size_t length);
    // Appends `length` zero bytes.
    void zeros(std::size_t length);
    // Makes room for `bytes` of literals to come, so that a plan made of
    // large inserted parts (a rewritten package) does not copy them again
    // as its store grows.
    void reserveLiterals(std::size_t bytes);

    // From now on, writes each output byte into `out` as soon as it is
    // planned: every piece as it is appended and every patch, for as long as
    // the output planned so far fits in `out` (which must not overlap
    // `input`). A walker that reads its input once, as JPEG's scan does, then
    // copies the bytes it keeps while they are still in the caches.
    void writeThrough(ByteView input, std::span<std::uint8_t> out) noexcept;
    // True when every output byte planned so far has been written through.
    bool writtenThrough() const noexcept { return throughSet_ && size_ <= through_.size(); }
    // Writing through, where the next output byte goes and how many bytes
    // fit from there; a walker may write there itself and then plan the
    // bytes with keepWritten.
    std::uint8_t* throughEnd() const noexcept { return writtenThrough() ? through_.data() + size_ : nullptr; }
    std::size_t roomThrough() const noexcept { return writtenThrough() ? through_.size() - size_ : 0; }
    // keep() for bytes the caller has already written at throughEnd().
    void keepWritten(std::size_t offset, std::size_t length);

    // Overwrites output bytes [at, at + bytes.size()) with `bytes`, whatever
    // pieces they fall in; the range must lie inside the output planned so
    // far. Used for fields whose value is known only at the end (a RIFF size)
    // or flags inside a kept range (VP8X).
    void patch(std::size_t at, ByteView bytes);

    std::size_t outputSize() const noexcept { return size_; }

    // A container the plan keeps that a thorough cleaning would remove and
    // that may name a place or a person: its kind and the name it goes by
    // in the file ("APP9", "prVt"). The cleaning's report then says what
    // stays; the plan's output does not depend on them.
    struct Kept {
        ContainerKind kind = ContainerKind::Unknown;
        std::string name;
    };
    void noteKept(ContainerKind kind, std::string name) { kept_.push_back({kind, std::move(name)}); }
    const std::vector<Kept>& kept() const noexcept { return kept_; }

    Pieces pieces() const noexcept { return Pieces(this); }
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
    // Writes `length` output bytes from `from` (or zeros when null) at the
    // end of the output planned so far, when they fit in the write-through
    // buffer.
    void writeAtEnd(const std::uint8_t* from, std::size_t length) noexcept;
    // Appends a piece, joining it to the last one when it continues it.
    void append(const Piece& piece);

    // A plan may hold a piece for every few input bytes (tiny segments kept
    // and dropped in turn), so pieces are kept packed, each but the last in
    // a few bytes: a head byte with the kind (2 bits), the distance of a
    // range or literal from the end of the one before it of its kind (3
    // bits: 0-5 forward, 6 forward by 6 plus a number that follows, 7
    // backward by a number that follows) and the length (3 bits: 0-6, or 7
    // plus a number that follows); the numbers are LEB128. Blocks are never
    // moved once written, so growing costs no copy, and a piece never spans
    // two of them. The last piece stays unpacked, as the next one may join it.
    struct Packed {
        std::vector<Bytes> blocks;
        std::size_t count = 0;  // pieces packed
        std::size_t rangeEnd = 0, literalEnd = 0;
        void push(const Piece& piece);
    };
    static constexpr std::size_t MaxPackedPiece = 1 + 2 * 10;

    Packed packed_;
    Piece last_;
    bool hasLast_ = false;
    Bytes literals_;
    std::size_t size_ = 0;
    ByteView throughInput_;
    std::span<std::uint8_t> through_;
    bool throughSet_ = false;
    std::vector<Kept> kept_;
};

}  // namespace quorlix
