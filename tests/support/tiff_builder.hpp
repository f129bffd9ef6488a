// Builds EXIF payloads for tests: a TIFF header in either byte order, image
// directories whose values sit in the entry or after the directory, and raw
// value fields for pointers and hostile offsets, patched in once known.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tiff {

using Bytes = std::vector<std::uint8_t>;

enum class Order { Little, Big };

// TIFF field type codes.
enum Type : std::uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    SBYTE = 6,
    UNDEFINED = 7,
    SSHORT = 8,
    SLONG = 9,
    SRATIONAL = 10,
    FLOAT = 11,
    DOUBLE = 12,
};

// One directory entry. Without `field`, `data` holds the values: stored in
// the entry when it fits in 4 bytes (padded with zeros), otherwise after the
// directory with the entry pointing at it. With `field`, the 4-byte value
// field is exactly that number and `data` is ignored.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    Bytes data;
    std::optional<std::uint32_t> field;
};

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Builder {
public:
    // Writes the header; the IFD0 offset is patched by the first ifd() call
    // unless set with setFirstIFD().
    explicit Builder(Order order) : order_(order) {
        bytes_ = order == Order::Little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
        put16(42);
        put32(0);
    }

    Order order() const { return order_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

    // ---- values in this builder's byte order ----
    Bytes shorts(std::initializer_list<std::uint16_t> values) const {
        Bytes out;
        for (auto v : values) append(out, v, 2);
        return out;
    }
    Bytes longs(std::initializer_list<std::uint32_t> values) const {
        Bytes out;
        for (auto v : values) append(out, v, 4);
        return out;
    }
    Bytes rationals(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) const {
        Bytes out;
        for (auto [num, den] : values) {
            append(out, num, 4);
            append(out, den, 4);
        }
        return out;
    }

    // ---- entries ----
    static Entry pointer(std::uint16_t tag, std::uint32_t offset) { return {tag, LONG, 1, {}, offset}; }
    static Entry ascii(std::uint16_t tag, std::string_view s) {
        Bytes data = text(s);
        data.push_back(0);
        return {tag, ASCII, static_cast<std::uint32_t>(data.size()), data, std::nullopt};
    }
    Entry shortValue(std::uint16_t tag, std::uint16_t v) const { return {tag, SHORT, 1, shorts({v}), std::nullopt}; }
    Entry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) const {
        return {tag, RATIONAL, 1, rationals({{num, den}}), std::nullopt};
    }

    // Appends a directory (entry count, entries, next-directory link when
    // `link`, then the out-of-line values) and returns its offset. The first
    // directory written becomes IFD0 unless setFirstIFD() was called.
    std::uint32_t ifd(const std::vector<Entry>& entries, bool link = true) {
        std::uint32_t at = size();
        if (!firstSet_) setFirstIFD(at);
        put16(static_cast<std::uint16_t>(entries.size()));
        std::uint32_t valuesAt = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + (link ? 4 : 0);
        Bytes values;
        for (const Entry& e : entries) {
            put16(e.tag);
            put16(e.type);
            put32(e.count);
            if (e.field) {
                put32(*e.field);
            } else if (e.data.size() <= 4) {
                Bytes field = e.data;
                field.resize(4, 0);
                bytes_.insert(bytes_.end(), field.begin(), field.end());
            } else {
                put32(valuesAt + static_cast<std::uint32_t>(values.size()));
                values.insert(values.end(), e.data.begin(), e.data.end());
            }
        }
        if (link) put32(0);
        bytes_.insert(bytes_.end(), values.begin(), values.end());
        return at;
    }

    void setFirstIFD(std::uint32_t offset) {
        firstSet_ = true;
        patch32(4, offset);
    }
    // Rewrites the value field of entry `index` of the directory at `dir`.
    void setField(std::uint32_t dir, std::size_t index, std::uint32_t value) {
        patch32(dir + 2 + 12 * index + 8, value);
    }
    void appendRaw(const Bytes& raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }

    const Bytes& tiffData() const { return bytes_; }
    // "Exif", two zero bytes, then the TIFF data.
    Bytes payload() const {
        Bytes out{'E', 'x', 'i', 'f', 0, 0};
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        return out;
    }

private:
    void append(Bytes& out, std::uint32_t v, int width) const {
        for (int i = 0; i < width; ++i) {
            int shift = order_ == Order::Little ? 8 * i : 8 * (width - 1 - i);
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    void put16(std::uint16_t v) { append(bytes_, v, 2); }
    void put32(std::uint32_t v) { append(bytes_, v, 4); }
    void patch32(std::size_t at, std::uint32_t v) {
        Bytes b;
        append(b, v, 4);
        std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    Order order_;
    Bytes bytes_;
    bool firstSet_ = false;
};

}  // namespace tiff
