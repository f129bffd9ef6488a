// Edit plans; see edit_plan.hpp.
#include "edit_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "io/huge_pages.hpp"

namespace quorlix {

// Joining matters beyond saving space: keep(0, 10) then keep(10, 5) leaves the single range (0,
// 15), and isIdentity() recognises an unchanged input only as one range.
void EditPlan::keep(std::size_t offset, std::size_t length) {
    if (length == 0) return;
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        if (last.kind == PieceKind::Range && last.offset + last.length == offset) {
            last.length += length;
            size_ += length;
            return;
        }
    }
    pieces_.push_back({PieceKind::Range, offset, length});
    size_ += length;
}

void EditPlan::insert(ByteView bytes) {
    if (bytes.empty()) return;
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        // The last literal can grow only while it ends where the store ends. After a patch it may
        // not: insert 4 bytes, patch the first 2, and the last piece covers store bytes 2 to 4
        // while the store has 6, so new bytes need a piece of their own.
        if (last.kind == PieceKind::Literal && last.offset + last.length == literals_.size()) {
            literals_.insert(literals_.end(), bytes.begin(), bytes.end());
            last.length += bytes.size();
            size_ += bytes.size();
            return;
        }
    }
    // The piece is recorded before the store grows, since the old store size is the offset of the
    // new bytes.
    pieces_.push_back({PieceKind::Literal, literals_.size(), bytes.size()});
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    size_ += bytes.size();
}

void EditPlan::zeros(std::size_t length) {
    if (length == 0) return;
    if (!pieces_.empty() && pieces_.back().kind == PieceKind::Zeros) {
        pieces_.back().length += length;
    } else {
        pieces_.push_back({PieceKind::Zeros, 0, length});
    }
    size_ += length;
}

// The output size stays the same, so `size_` is left alone. Keeping (0, 100) and patching 4 bytes
// at 4 gives range (0, 4), a 4-byte literal and range (8, 92). Literal bytes that get covered stay
// in the store, with no piece pointing to them.
void EditPlan::patch(std::size_t at, ByteView bytes) {
    // Rebuild the pieces that the patch covers: split at its edges, then
    // replace what lies between with one literal piece.
    if (bytes.empty()) return;
    const std::size_t end = at + bytes.size();
    std::vector<Piece> rebuilt;
    // A patch inside one piece turns it into three, the largest growth possible.
    rebuilt.reserve(pieces_.size() + 2);
    std::size_t pos = 0;
    bool placed = false;
    for (const Piece& p : pieces_) {
        const std::size_t pEnd = pos + p.length;
        // Both ranges are half-open, so a piece that merely touches an edge of the patch is copied
        // whole.
        if (pEnd <= at || pos >= end) {
            rebuilt.push_back(p);
        } else {
            if (pos < at) {
                Piece head = p;
                head.length = at - pos;
                rebuilt.push_back(head);
            }
            // A patch may cover several pieces; its literal goes in at the first of them, and the
            // later ones lose just their covered part.
            if (!placed) {
                rebuilt.push_back({PieceKind::Literal, literals_.size(), bytes.size()});
                literals_.insert(literals_.end(), bytes.begin(), bytes.end());
                placed = true;
            }
            if (pEnd > end) {
                Piece tail = p;
                const std::size_t skip = end - pos;
                tail.length = pEnd - end;
                // Ranges and literals must skip the covered source bytes; a run of zeros has no
                // source to advance in.
                if (p.kind != PieceKind::Zeros) tail.offset += skip;
                rebuilt.push_back(tail);
            }
        }
        pos = pEnd;
    }
    pieces_ = std::move(rebuilt);
}

bool EditPlan::isIdentity(std::size_t inputSize) const noexcept {
    if (inputSize == 0) return pieces_.empty();
    return pieces_.size() == 1 && pieces_[0].kind == PieceKind::Range && pieces_[0].offset == 0 &&
           pieces_[0].length == inputSize;
}

bool EditPlan::reproduces(ByteView input) const noexcept {
    // Equal sizes also keep `here` and the lengths compared against it within the input.
    if (size_ != input.size()) return false;
    std::size_t pos = 0;
    for (const Piece& p : pieces_) {
        const std::uint8_t* here = input.data() + pos;
        switch (p.kind) {
        case PieceKind::Range:
            // A range that lands at its own input offset is equal by definition, so only moved
            // ranges need comparing.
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

Bytes EditPlan::materialize(ByteView input, std::size_t limit) const {
    // Reserved, then appended piece by piece: the output is written once,
    // never cleared first.
    Bytes out;
    // `left` counts down across the pieces. With a limit of 30 and ranges of 20 and 50 bytes, the
    // first gives 20 and the second is cut to 10.
    std::size_t left = std::min(size_, limit);
    out.reserve(left);
    io::adviseHugePages(out.data(), left);
    for (const Piece& p : pieces_) {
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

// The length of `out` is not checked here: the pieces alone decide how much is written, so a
// shorter span would be overrun.
void EditPlan::materializeInto(ByteView input, std::span<std::uint8_t> out) const noexcept {
    std::uint8_t* at = out.data();
    for (const Piece& p : pieces_) {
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
