// Edit plans; see edit_plan.hpp.
#include "engine/edit_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "io/huge_pages.hpp"

namespace quorlix {

// Output planned before this call is caught up at once, so the buffer holds the whole output so
// far if it fits. Both views are kept, not copied, and must stay valid while pieces are added.
void EditPlan::writeThrough(ByteView input, std::span<std::uint8_t> out) noexcept {
    throughInput_ = input;
    through_ = out;
    throughSet_ = true;
    if (size_ <= out.size()) materializeInto(input, out.first(size_));
}

// Must run before the caller adds `length` to `size_`, because `size_` is the position written to.
void EditPlan::writeAtEnd(const std::uint8_t* from, std::size_t length) noexcept {
    // Comparing with the remaining room avoids an overflowing sum. Callers advance `size_` even
    // when a write is skipped, so once the output outgrows the buffer, later writes stop as well
    // and no gap is left in the middle.
    if (!throughSet_ || size_ > through_.size() || length > through_.size() - size_) return;
    if (from != nullptr) {
        std::memcpy(through_.data() + size_, from, length);
    } else {
        std::memset(through_.data() + size_, 0, length);
    }
}

namespace {

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 is stored as 0xAC
// 0x02.
void putNumber(Bytes& out, std::size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(n | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
}

// Numbers were written by putNumber, so a block always holds all of one.
std::size_t getNumber(const Bytes& in, std::size_t& at) noexcept {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = in[at++];
        n |= static_cast<std::size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return n;
    }
}

// Blocks start small for short plans, then double up to the largest size, so long plans need few
// allocations.
constexpr std::size_t FirstBlock = 256;
constexpr std::size_t LargestBlock = std::size_t{64} << 10;

}  // namespace

void EditPlan::Packed::push(const Piece& piece) {
    // A new block is opened unless the largest possible piece fits: a head byte and two numbers of
    // up to ten bytes, 21 in all. The block therefore never reallocates during the writes below.
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < MaxPackedPiece) {
        const std::size_t capacity = blocks.empty() ? FirstBlock : std::min(LargestBlock, 2 * blocks.back().capacity());
        blocks.emplace_back().reserve(capacity);
    }
    Bytes& out = blocks.back();
    const std::size_t head = out.size();
    // The head goes in first to hold its place; distance and length are added at the end, after
    // the numbers that follow it are written.
    out.push_back(static_cast<std::uint8_t>(piece.kind));
    unsigned distance = 0;
    if (piece.kind != PieceKind::Zeros) {
        std::size_t& end = piece.kind == PieceKind::Range ? rangeEnd : literalEnd;
        // With the previous range ending at 100, a range at 103 stores distance 3 in the head, one
        // at 120 stores 6 and the number 14, and one at 90 stores 7 and the number 10.
        if (piece.offset < end) {
            distance = 7;
            putNumber(out, end - piece.offset);
        } else if (piece.offset - end >= 6) {
            distance = 6;
            putNumber(out, piece.offset - end - 6);
        } else {
            distance = static_cast<unsigned>(piece.offset - end);
        }
        // Ranges and literals each keep their own end, so alternating kinds still give small
        // distances. load() must update its ends in the same way or the offsets decode wrongly.
        end = piece.offset + piece.length;
    }
    unsigned length = 7;
    if (piece.length < 7) {
        length = static_cast<unsigned>(piece.length);
    } else {
        putNumber(out, piece.length - 7);
    }
    // A range at distance 3 with length 5 gives 0 | 3 << 2 | 5 << 5, which is 172.
    out[head] = static_cast<std::uint8_t>(out[head] | distance << 2 | length << 5);
    ++count;
}

// Loads the first piece at once, so the iterator can be dereferenced straight away; for an empty
// plan it is already at the end.
EditPlan::Pieces::iterator EditPlan::Pieces::begin() const noexcept {
    iterator it;
    it.plan_ = plan_;
    it.load();
    return it;
}

std::size_t EditPlan::Pieces::size() const noexcept { return plan_->packed_.count + (plan_->hasLast_ ? 1 : 0); }

EditPlan::Pieces::iterator& EditPlan::Pieces::iterator::operator++() noexcept {
    ++index_;
    load();
    return *this;
}

// Decodes the piece at `index_`: packed ones first, then the unpacked last one. Offsets are
// relative to earlier pieces, so they can be read only in order from the start. Changing the plan
// during a walk would upset this state.
void EditPlan::Pieces::iterator::load() noexcept {
    const Packed& packed = plan_->packed_;
    if (index_ > packed.count || (index_ == packed.count && !plan_->hasLast_)) {
        done_ = true;
        return;
    }
    if (index_ == packed.count) {
        piece_ = plan_->last_;
        return;
    }
    // The number of bytes used marks the end of a block, not its capacity: push() leaves spare
    // room when the next piece might not fit.
    if (at_ == packed.blocks[block_].size()) {
        ++block_;
        at_ = 0;
    }
    const Bytes& in = packed.blocks[block_];
    const std::uint8_t head = in[at_++];
    piece_.kind = static_cast<PieceKind>(head & 3);
    const unsigned distance = (head >> 2) & 7;
    std::size_t offset = 0;
    if (piece_.kind != PieceKind::Zeros) {
        const std::size_t end = piece_.kind == PieceKind::Range ? rangeEnd_ : literalEnd_;
        if (distance == 7) {
            offset = end - getNumber(in, at_);
        } else if (distance == 6) {
            offset = end + 6 + getNumber(in, at_);
        } else {
            offset = end + distance;
        }
    }
    const unsigned length = head >> 5;
    piece_.offset = offset;
    piece_.length = length < 7 ? length : 7 + getNumber(in, at_);
    if (piece_.kind == PieceKind::Range) rangeEnd_ = offset + piece_.length;
    if (piece_.kind == PieceKind::Literal) literalEnd_ = offset + piece_.length;
}

// Holds the newest piece back in `last_` so that it can still grow, and packs it once a piece
// arrives that does not continue it. `size_` is left to the callers, which lets patch() reuse this
// for pieces already counted.
void EditPlan::append(const Piece& piece) {
    if (hasLast_ && last_.kind == piece.kind &&
        (piece.kind == PieceKind::Zeros || last_.offset + last_.length == piece.offset)) {
        last_.length += piece.length;
        return;
    }
    if (hasLast_) packed_.push(last_);
    last_ = piece;
    hasLast_ = true;
}

void EditPlan::keep(std::size_t offset, std::size_t length) {
    if (length == 0) return;
    // The check comes first because without a write-through input there is no pointer to offset.
    if (throughSet_) writeAtEnd(throughInput_.data() + offset, length);
    append({PieceKind::Range, offset, length});
    size_ += length;
}

void EditPlan::keepWritten(std::size_t offset, std::size_t length) {
    if (length == 0) return;
    append({PieceKind::Range, offset, length});
    size_ += length;
}

void EditPlan::insert(ByteView bytes) {
    if (bytes.empty()) return;
    writeAtEnd(bytes.data(), bytes.size());
    // Needs the store size from before the bytes are added, which is their offset.
    append({PieceKind::Literal, literals_.size(), bytes.size()});
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    size_ += bytes.size();
}

void EditPlan::insertOwned(Bytes&& bytes) {
    // Moving replaces the whole store, so it is possible only while the store is empty; stashed
    // bytes count too, even before they are placed. When writing through, insert() does the copy
    // into the buffer.
    if (!literals_.empty() || throughSet_) {
        insert(bytes);
        return;
    }
    if (bytes.empty()) return;
    const std::size_t n = bytes.size();
    append({PieceKind::Literal, 0, n});
    literals_ = std::move(bytes);
    size_ += n;
}

// Changes neither the pieces nor `size_`: stashed bytes that are never placed do not reach the
// output. A span from stashed() must be fetched again after the store grows.
std::size_t EditPlan::stash(std::size_t length) {
    const std::size_t at = literals_.size();
    literals_.resize(at + length);
    return at;
}

void EditPlan::insertStashed(std::size_t offset, std::size_t length) {
    if (length == 0) return;
    writeAtEnd(literals_.data() + offset, length);
    // Stashed parts placed in their store order join into one piece; placed out of order, they
    // stay separate, and push() stores the backward distance.
    append({PieceKind::Literal, offset, length});
    size_ += length;
}

void EditPlan::zeros(std::size_t length) {
    if (length == 0) return;
    writeAtEnd(nullptr, length);
    append({PieceKind::Zeros, 0, length});
    size_ += length;
}

// Keeping (0, 100) and patching 4 bytes at 4 gives range (0, 4), a 4-byte literal and range (8,
// 92). The output size does not change.
void EditPlan::patch(std::size_t at, ByteView bytes) {
    // Rebuild the pieces that the patch covers: split at its edges, then
    // replace what lies between with one literal piece.
    if (bytes.empty()) return;
    const std::size_t end = at + bytes.size();
    // Patches the buffer only while it holds the complete output, which also keeps the copy inside
    // it.
    if (writtenThrough()) std::memcpy(through_.data() + at, bytes.data(), bytes.size());
    const std::size_t literal = literals_.size();
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    // Collects pieces only; the literals stay in this plan. Being separate, it leaves the packed
    // blocks unchanged while the loop reads them.
    EditPlan rebuilt;
    std::size_t pos = 0;
    bool placed = false;
    for (const Piece p : pieces()) {
        const std::size_t pEnd = pos + p.length;
        if (pEnd <= at || pos >= end) {
            rebuilt.append(p);
        } else {
            if (pos < at) {
                Piece head = p;
                head.length = at - pos;
                rebuilt.append(head);
            }
            // A patch over several pieces places its literal once, at the first piece it touches.
            if (!placed) {
                rebuilt.append({PieceKind::Literal, literal, bytes.size()});
                placed = true;
            }
            if (pEnd > end) {
                Piece tail = p;
                const std::size_t skip = end - pos;
                tail.length = pEnd - end;
                if (p.kind != PieceKind::Zeros) tail.offset += skip;
                rebuilt.append(tail);
            }
        }
        pos = pEnd;
    }
    // The packed state moves with its range and literal ends, so pieces packed later are measured
    // from the rebuilt sequence.
    packed_ = std::move(rebuilt.packed_);
    last_ = rebuilt.last_;
    hasLast_ = rebuilt.hasLast_;
}

bool EditPlan::isIdentity(std::size_t inputSize) const noexcept {
    // Each append sets `hasLast_`, so without it the plan has no pieces at all.
    if (inputSize == 0) return !hasLast_;
    return packed_.count == 0 && hasLast_ && last_.kind == PieceKind::Range && last_.offset == 0 &&
           last_.length == inputSize;
}

bool EditPlan::reproduces(ByteView input) const noexcept {
    if (size_ != input.size()) return false;
    std::size_t pos = 0;
    for (const Piece p : pieces()) {
        const std::uint8_t* here = input.data() + pos;
        switch (p.kind) {
        case PieceKind::Range:
            // A range at its own input offset needs no comparison; one taken from elsewhere may
            // still hold equal bytes.
            if (p.offset != pos && std::memcmp(input.data() + p.offset, here, p.length) != 0) return false;
            break;
        case PieceKind::Literal:
            if (std::memcmp(literals_.data() + p.offset, here, p.length) != 0) return false;
            break;
        case PieceKind::Zeros:
            if (std::any_of(here, here + p.length, [](std::uint8_t b) { return b != 0; })) return false;
            break;
        }
        pos += p.length;
    }
    return true;
}

void EditPlan::reserveLiterals(std::size_t bytes) {
    // Read before reserving, so the advice is given only when this call makes the first
    // allocation, not each time the store grows.
    const bool fresh = literals_.capacity() == 0;
    literals_.reserve(literals_.size() + bytes);
    if (fresh) io::adviseHugePages(literals_.data(), literals_.capacity());
}

Bytes EditPlan::materialize(ByteView input, std::size_t limit) const {
    // Reserved, then appended piece by piece: the output is written once,
    // never cleared first.
    Bytes out;
    // The limit bounds the reservation as well as the bytes copied, so a short prefix of a large
    // plan stays cheap.
    std::size_t left = std::min(size_, limit);
    out.reserve(left);
    io::adviseHugePages(out.data(), left);
    for (const Piece p : pieces()) {
        if (left == 0) break;
        const std::size_t n = std::min(p.length, left);
        switch (p.kind) {
        case PieceKind::Range: out.insert(out.end(), input.data() + p.offset, input.data() + p.offset + n); break;
        case PieceKind::Literal:
            out.insert(out.end(), literals_.data() + p.offset, literals_.data() + p.offset + n);
            break;
        case PieceKind::Zeros: out.resize(out.size() + n); break;
        }
        left -= n;
    }
    return out;
}

// Follows the pieces alone, so literals that were covered by a patch or never placed are not
// written. The caller must size `out`, as writeThrough() does with first(size_).
void EditPlan::materializeInto(ByteView input, std::span<std::uint8_t> out) const noexcept {
    std::uint8_t* at = out.data();
    for (const Piece p : pieces()) {
        if (p.length == 0) continue;
        switch (p.kind) {
        case PieceKind::Range: std::memcpy(at, input.data() + p.offset, p.length); break;
        case PieceKind::Literal: std::memcpy(at, literals_.data() + p.offset, p.length); break;
        case PieceKind::Zeros: std::memset(at, 0, p.length); break;
        }
        at += p.length;
    }
}

}  // namespace quorlix
