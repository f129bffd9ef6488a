// A plain inflater: codes are decoded a bit at a time from canonical Huffman
// counts, which is slow beside zlib but small, and compressed text is short.
// Where zlib stops, this stops: the same header checks, the same codes
// accepted (an incomplete code only when it holds one code of one bit, or
// none for distances), the same repeat and distance checks. The window is
// the output itself, so a distance is valid when it reaches no further back
// than the start of the output, as with zlib's 32 KiB window (no distance
// goes further back than that).
#include "inflate.hpp"

#include <array>

namespace quorlix::portable {

namespace {

constexpr int MaxBits = 15;
constexpr int MaxLengthCodes = 286;
constexpr int MaxDistanceCodes = 30;
constexpr int FixedLengthCodes = 288;

class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // `count` bits (up to 16), first bit lowest; false when the input ran out.
    bool bits(int count, std::uint32_t& value) {
        while (held_ < count) {
            if (pos_ >= size_) return false;
            buffer_ |= static_cast<std::uint32_t>(data_[pos_++]) << held_;
            held_ += 8;
        }
        value = buffer_ & ((std::uint32_t{1} << count) - 1);
        buffer_ >>= count;
        held_ -= count;
        return true;
    }

    // Drops the bits left of the current byte.
    void align() {
        buffer_ = 0;
        held_ = 0;
    }

    std::size_t remaining() const { return size_ - pos_; }
    const std::uint8_t* here() const { return data_ + pos_; }
    void skip(std::size_t n) { pos_ += n; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint32_t buffer_ = 0;
    int held_ = 0;
};

// A canonical Huffman code: how many codes of each length, and the symbols in
// code order.
struct Huffman {
    std::array<std::uint16_t, MaxBits + 1> count{};
    std::array<std::uint16_t, FixedLengthCodes> symbol{};
};

enum class CodeUse { CodeLengths, Lengths, Distances };

// Builds `h` from the code lengths of `n` symbols; false for a set that zlib
// refuses: over-subscribed, or incomplete other than by one 1-bit code (or
// no code at all, for lengths and distances).
bool build(Huffman& h, const std::uint8_t* lengths, int n, CodeUse use) {
    h.count.fill(0);
    for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
    int longest = MaxBits;
    while (longest > 0 && h.count[longest] == 0) --longest;
    if (longest == 0) return use != CodeUse::CodeLengths;
    int left = 1;
    for (int len = 1; len <= MaxBits; ++len) {
        left = (left << 1) - h.count[len];
        if (left < 0) return false;
    }
    if (left > 0 && (use == CodeUse::CodeLengths || longest != 1)) return false;
    std::array<std::uint16_t, MaxBits + 1> offset{};
    for (int len = 1; len < MaxBits; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    return true;
}

// The next symbol, or -1 when the input runs out or the bits are no code.
int decode(BitReader& in, const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MaxBits; ++len) {
        std::uint32_t bit = 0;
        if (!in.bits(1, bit)) return -1;
        code |= static_cast<int>(bit);
        const int count = h.count[len];
        if (code - count < first) return h.symbol[index + (code - first)];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

constexpr std::array<std::uint16_t, 29> LengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> LengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> DistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> DistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

class Inflater {
public:
    Inflater(const std::uint8_t* data, std::size_t size, std::size_t limit, std::string& out)
        : in_(data, size), start_(out.size()), limit_(limit), out_(out) {}

    void run() {
        if (!header()) return;
        for (;;) {
            std::uint32_t last = 0, type = 0;
            if (!in_.bits(1, last) || !in_.bits(2, type)) return;
            const bool more = type == 0   ? stored()
                              : type == 1 ? fixed()
                              : type == 2 ? dynamic()
                                          : false;
            if (!more || last != 0) return;
        }
    }

private:
    std::size_t produced() const { return out_.size() - start_; }
    bool full() const { return produced() >= limit_; }

    // CMF and FLG: deflate, a window of at most 32 KiB, the check, no dictionary.
    bool header() {
        std::uint32_t cmf = 0, flg = 0;
        if (!in_.bits(8, cmf) || !in_.bits(8, flg)) return false;
        return (cmf * 256 + flg) % 31 == 0 && (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0;
    }

    bool stored() {
        in_.align();
        std::uint32_t len = 0, nlen = 0;
        if (!in_.bits(16, len) || !in_.bits(16, nlen) || len != (~nlen & 0xFFFF)) return false;
        const std::size_t n = std::min<std::size_t>(len, in_.remaining());
        out_.append(reinterpret_cast<const char*>(in_.here()), n);
        in_.skip(n);
        return n == len && !full();
    }

    bool fixed() {
        static const auto codes = [] {
            std::array<Huffman, 2> h;
            std::array<std::uint8_t, FixedLengthCodes> lengths{};
            for (int s = 0; s < FixedLengthCodes; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            build(h[0], lengths.data(), FixedLengthCodes, CodeUse::Lengths);
            // 32 codes of 5 bits, of which the last two are no distance.
            lengths.fill(5);
            build(h[1], lengths.data(), 32, CodeUse::Distances);
            return h;
        }();
        return blockCodes(codes[0], codes[1]);
    }

    bool dynamic() {
        std::uint32_t hlit = 0, hdist = 0, hclen = 0;
        if (!in_.bits(5, hlit) || !in_.bits(5, hdist) || !in_.bits(4, hclen)) return false;
        const int nlen = static_cast<int>(hlit) + 257, ndist = static_cast<int>(hdist) + 1;
        if (nlen > MaxLengthCodes || ndist > MaxDistanceCodes) return false;
        static constexpr std::array<std::uint8_t, 19> Order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::array<std::uint8_t, MaxLengthCodes + MaxDistanceCodes> lengths{};
        for (std::uint32_t i = 0; i < hclen + 4; ++i) {
            std::uint32_t len = 0;
            if (!in_.bits(3, len)) return false;
            lengths[Order[i]] = static_cast<std::uint8_t>(len);
        }
        Huffman lencode, distcode;
        if (!build(lencode, lengths.data(), 19, CodeUse::CodeLengths)) return false;
        lengths.fill(0);
        for (int have = 0; have < nlen + ndist;) {
            const int symbol = decode(in_, lencode);
            if (symbol < 0) return false;
            if (symbol < 16) {
                lengths[have++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t repeated = 0;
            std::uint32_t extra = 0;
            int times = 0;
            if (symbol == 16) {
                if (have == 0) return false;
                repeated = lengths[have - 1];
                if (!in_.bits(2, extra)) return false;
                times = 3 + static_cast<int>(extra);
            } else if (symbol == 17) {
                if (!in_.bits(3, extra)) return false;
                times = 3 + static_cast<int>(extra);
            } else {
                if (!in_.bits(7, extra)) return false;
                times = 11 + static_cast<int>(extra);
            }
            if (have + times > nlen + ndist) return false;
            while (times-- > 0) lengths[have++] = repeated;
        }
        if (lengths[256] == 0) return false;
        if (!build(lencode, lengths.data(), nlen, CodeUse::Lengths)) return false;
        if (!build(distcode, lengths.data() + nlen, ndist, CodeUse::Distances)) return false;
        return blockCodes(lencode, distcode);
    }

    // The literals and matches of a block, up to its end code.
    bool blockCodes(const Huffman& lencode, const Huffman& distcode) {
        for (;;) {
            if (full()) return false;
            int symbol = decode(in_, lencode);
            if (symbol < 0) return false;
            if (symbol < 256) {
                out_.push_back(static_cast<char>(symbol));
                continue;
            }
            if (symbol == 256) return true;
            symbol -= 257;
            if (symbol >= 29) return false;
            std::uint32_t extra = 0;
            if (!in_.bits(LengthExtra[symbol], extra)) return false;
            const std::size_t length = LengthBase[symbol] + extra;
            const int dsymbol = decode(in_, distcode);
            if (dsymbol < 0 || dsymbol >= MaxDistanceCodes) return false;
            if (!in_.bits(DistanceExtra[dsymbol], extra)) return false;
            const std::size_t distance = DistanceBase[dsymbol] + extra;
            if (distance > produced()) return false;
            for (std::size_t i = 0; i < length; ++i) out_.push_back(out_[out_.size() - distance]);
        }
    }

    BitReader in_;
    std::size_t start_;
    std::size_t limit_;
    std::string& out_;
};

}  // namespace

void zlibInflate(const std::uint8_t* data, std::size_t size, std::size_t limit, std::string& out) {
    Inflater(data, size, limit, out).run();
}

}  // namespace quorlix::portable
