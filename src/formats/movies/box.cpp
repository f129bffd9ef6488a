// Box headers and fields; see box.hpp.
#include "formats/movies/box.hpp"

#include <algorithm>
#include <iterator>

#include "engine/internal.hpp"

namespace quorlix {

// Testing `offset > limit` before the subtraction keeps `limit - offset` from wrapping. `box` is
// assigned only on success, so a failed read leaves the caller's value as it was.
Error readBox(ByteView input, std::size_t offset, std::size_t limit, Box& box) {
    if (limit > input.size() || offset > limit || limit - offset < 8) return malformed("truncated box header");
    std::uint64_t size = *loadU32BE(input, offset);
    Box b;
    b.offset = offset;
    b.type = *loadU32BE(input, offset + 4);
    b.header = 8;
    if (size == 1) {
        if (limit - offset < 16) return malformed("truncated box header");
        // High word 1 and low word 0x10 give 0x100000010.
        size = (std::uint64_t{*loadU32BE(input, offset + 8)} << 32) | *loadU32BE(input, offset + 12);
        b.header = 16;
        b.largeSize = true;
    } else if (size == 0) {
        size = limit - offset;
        b.toEnd = true;
    }
    // A size below the header would let a walk that advances by `size` stall or land inside this
    // header; a 64-bit size of 12 fails here because its header alone takes 16.
    if (size < b.header || size > limit - offset) return malformed("invalid box size");
    b.size = static_cast<std::size_t>(size);
    box = b;
    return Error();
}

std::uint64_t FieldReader::read(unsigned width) noexcept {
    if (width == 0) return 0;
    // Failure is sticky: later reads yield 0 and the position stays put, so one ok() test covers a
    // whole group.
    if (!ok_ || (width != 1 && width != 2 && width != 4 && width != 8) || end_ - pos_ < width) {
        ok_ = false;
        return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | input_[pos_ + i];
    pos_ += width;
    return v;
}

// The result points into the input rather than copying it.
std::string_view FieldReader::cstring() noexcept {
    if (!ok_) return {};
    std::size_t start = pos_;
    while (pos_ < end_ && input_[pos_] != 0) ++pos_;
    std::string_view s(reinterpret_cast<const char*>(input_.data()) + start, pos_ - start);
    if (pos_ < end_) ++pos_;
    return s;
}

void FieldReader::skip(std::size_t n) noexcept {
    if (!ok_ || end_ - pos_ < n) {
        ok_ = false;
        return;
    }
    pos_ += n;
}

void appendBE(Bytes& out, std::uint64_t value, unsigned width) {
    // `i` runs from `width - 1` down to 0, so 0x0102 in two bytes gives 01, 02.
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendBoxHeader(Bytes& out, std::uint32_t type, std::uint64_t size, bool largeSize) {
    if (largeSize) {
        appendBE(out, 1, 4);
        appendBE(out, type, 4);
        appendBE(out, size, 8);
    } else {
        appendBE(out, size, 4);
        appendBE(out, type, 4);
    }
}

// Sorts and joins touching or overlapping intervals.
std::vector<Interval> joined(std::vector<Interval> v) {
    std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
    std::vector<Interval> out;
    for (const Interval& i : v) {
        // `<=` also joins neighbours: [0,4) and [4,8) become [0,8). The max keeps a nested
        // interval from shortening the outer one.
        if (!out.empty() && i.begin <= out.back().end)
            out.back().end = std::max(out.back().end, i.end);
        else
            out.push_back(i);
    }
    return out;
}

bool intersects(const std::vector<Interval>& sorted, const Interval& x) {
    // Joined intervals are disjoint, so only the first one beginning after `x.begin` and its
    // predecessor need testing. With [0,4) and [10,20), x = [4,10) touches both but shares no
    // byte, giving false.
    auto it = std::upper_bound(sorted.begin(), sorted.end(), x.begin,
                               [](std::uint64_t v, const Interval& i) { return v < i.begin; });
    if (it != sorted.end() && it->begin < x.end) return true;
    return it != sorted.begin() && std::prev(it)->end > x.begin;
}

}  // namespace quorlix
