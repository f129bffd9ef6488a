// Camera makers' own records: the camera, internal and lens serial numbers
// in the maker notes of the major makers, and the camera and GPS records of
// FLIR's thermal data. Each maker's note is a TIFF directory after a header of its own:
// the table below says how to find the directory, what its offsets count
// from and which entries hold serials. Everything else in a note is left
// unread.
// A FLIR thermal photo carries an FFF file, split over its APP1 segments:
// a record directory whose camera record names the camera, lens and their
// serials and whose GPS record holds a position.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "metadata/metadata.hpp"
#include "readers.hpp"

namespace quorlix::findings {

namespace {

enum class Serial { Body, Internal, Lens };

// How an entry's value reads as a serial.
enum class Form {
    Text,         // ASCII or bytes, up to the first zero
    Number,       // an integer, in decimal
    Number10,     // an integer, ten digits with leading zeros (Canon)
    PairsSwapped  // eight digits stored as four pairs, last pair first (Sony)
};

struct SerialTag {
    std::uint16_t tag;
    Serial serial;
    Form form;
};

// What a maker note's offsets count from.
enum class Base {
    TIFF,  // the start of the EXIF TIFF data
    Note,  // the start of the maker note
    Inner  // a TIFF header of its own inside the note, at `dirAt`
};

struct Layout {
    std::string_view signature;  // the note's first bytes; empty: known by the make alone
    std::string_view make;       // IFD0's Make must start so (any case); empty: any make
    std::size_t dirAt;           // where the directory (or the inner TIFF header) starts in the note
    Base base;
    std::optional<ByteOrder> order;  // fixed; otherwise the EXIF data's, or the other if that cannot be it
    std::span<const SerialTag> tags;
    std::uint16_t subTag = 0;            // a directory inside the note that holds more serials
    std::span<const SerialTag> subTags;  // and those serials
};

constexpr SerialTag canonTags[] = {{0x000C, Serial::Body, Form::Number10}, {0x0096, Serial::Internal, Form::Text}};
constexpr SerialTag nikonTags[] = {{0x001D, Serial::Body, Form::Text}, {0x00A0, Serial::Body, Form::Text}};
constexpr SerialTag olympusEquipment[] = {
    {0x0101, Serial::Body, Form::Text}, {0x0102, Serial::Internal, Form::Text}, {0x0202, Serial::Lens, Form::Text}};
constexpr SerialTag panasonicTags[] = {{0x0025, Serial::Internal, Form::Text}, {0x0052, Serial::Lens, Form::Text}};
constexpr SerialTag leica5Tags[] = {{0x0305, Serial::Body, Form::Number}};
constexpr SerialTag pentaxTags[] = {{0x0229, Serial::Body, Form::Text}};
constexpr SerialTag sigmaTags[] = {{0x0002, Serial::Body, Form::Text}};
constexpr SerialTag sonyTags[] = {{0x2031, Serial::Body, Form::PairsSwapped}};
constexpr SerialTag fujifilmTags[] = {{0x0010, Serial::Internal, Form::Text}};
constexpr SerialTag samsungTags[] = {{0xA002, Serial::Body, Form::Text}, {0xA005, Serial::Lens, Form::Text}};

using namespace std::string_view_literals;

// The first layout that matches a note is its maker's.
constexpr Layout layouts[] = {
    {"Nikon\0\x02"sv, {}, 10, Base::Inner, std::nullopt, nikonTags, 0, {}},
    {{}, "NIKON", 0, Base::TIFF, std::nullopt, nikonTags, 0, {}},
    {{}, "Canon", 0, Base::TIFF, std::nullopt, canonTags, 0, {}},
    {"OLYMP\0"sv, {}, 8, Base::TIFF, std::nullopt, {}, 0x2010, olympusEquipment},
    {"EPSON\0"sv, {}, 8, Base::TIFF, std::nullopt, {}, 0x2010, olympusEquipment},
    {"OLYMPUS\0"sv, {}, 12, Base::Note, std::nullopt, {}, 0x2010, olympusEquipment},
    {"OM SYSTEM\0"sv, {}, 16, Base::Note, std::nullopt, {}, 0x2010, olympusEquipment},
    {"Panasonic\0"sv, {}, 12, Base::TIFF, std::nullopt, panasonicTags, 0, {}},
    {"LEICA\0\x01\0"sv, {}, 8, Base::Note, std::nullopt, leica5Tags, 0, {}},
    {"LEICA\0\x04\0"sv, {}, 8, Base::Note, std::nullopt, leica5Tags, 0, {}},
    {"LEICA\0\x05\0"sv, {}, 8, Base::Note, std::nullopt, leica5Tags, 0, {}},
    {"LEICA\0\x06\0"sv, {}, 8, Base::Note, std::nullopt, leica5Tags, 0, {}},
    {"LEICA\0\x07\0"sv, {}, 8, Base::Note, std::nullopt, leica5Tags, 0, {}},
    {"AOC\0"sv, {}, 6, Base::TIFF, std::nullopt, pentaxTags, 0, {}},
    {"PENTAX \0"sv, {}, 10, Base::Note, std::nullopt, pentaxTags, 0, {}},
    {"RICOH\0II"sv, {}, 8, Base::Note, ByteOrder::LittleEndian, pentaxTags, 0, {}},
    {"RICOH\0MM"sv, {}, 8, Base::Note, ByteOrder::BigEndian, pentaxTags, 0, {}},
    {"SIGMA\0\0\0"sv, {}, 10, Base::TIFF, std::nullopt, sigmaTags, 0, {}},
    {"FOVEON\0\0"sv, {}, 10, Base::TIFF, std::nullopt, sigmaTags, 0, {}},
    {"SONY DSC \0\0\0"sv, {}, 12, Base::TIFF, std::nullopt, sonyTags, 0, {}},
    {"SONY CAM \0\0\0"sv, {}, 12, Base::TIFF, std::nullopt, sonyTags, 0, {}},
    // A Fujifilm note gives its directory's place after the signature.
    {"FUJIFILM"sv, {}, 8, Base::Note, ByteOrder::LittleEndian, fujifilmTags, 0, {}},
    {{}, "SAMSUNG", 0, Base::TIFF, std::nullopt, samsungTags, 0, {}},
};

bool startsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

std::uint16_t u16(ByteView b, std::size_t at, ByteOrder order) {
    return (order == ByteOrder::BigEndian ? loadU16BE(b, at) : loadU16LE(b, at)).value_or(0);
}
std::uint32_t u32(ByteView b, std::size_t at, ByteOrder order) {
    return (order == ByteOrder::BigEndian ? loadU32BE(b, at) : loadU32LE(b, at)).value_or(0);
}

ByteOrder other(ByteOrder order) {
    return order == ByteOrder::BigEndian ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
}

// Maker notes hold a few dozen entries at most; a count past this, or none,
// means the byte order is the other one.
constexpr std::uint16_t MaxNoteEntries = 512;

bool plausible(ByteView data, std::size_t at, ByteOrder order) {
    const std::uint16_t count = u16(data, at, order);
    return count != 0 && count <= MaxNoteEntries && inBounds(data.size(), at + 2, std::size_t{count} * 12);
}

std::optional<IFD> directory(ByteView data, std::size_t at, std::optional<ByteOrder> fixed, ByteOrder& order) {
    if (!fixed && !plausible(data, at, order) && plausible(data, at, other(order))) order = other(order);
    if (!plausible(data, at, order)) return std::nullopt;
    ParsedIFD parsed = parseIFDWithOrder(data, static_cast<std::uint32_t>(at), order, 0);
    if (parsed.error) return std::nullopt;
    return std::move(parsed.ifd);
}

// The bytes of an entry's values, inline or where its offset (from the
// start of `data`) points.
std::optional<ByteView> entryValue(ByteView data, const IFDEntry& e) {
    const std::uint64_t size = std::uint64_t{getTypeSize(e.Type)} * e.Count;
    if (size <= 4) return ByteView(e.RawData).subspan(8, static_cast<std::size_t>(size));
    if (!inBounds(data.size(), e.Offset, size)) return std::nullopt;
    return data.subspan(e.Offset, static_cast<std::size_t>(size));
}

std::string serialText(ByteView data, const IFDEntry& e, Form form, ByteOrder order, std::string_view make) {
    std::optional<ByteView> v = entryValue(data, e);
    if (!v) return {};
    if (form == Form::Text || form == Form::PairsSwapped) {
        if (e.Type != 1 && e.Type != 2 && e.Type != 7) return {};
        std::string text(v->begin(), std::find(v->begin(), v->end(), std::uint8_t{0}));
        // Some cameras pad the field with 0xFF.
        while (!text.empty() && static_cast<unsigned char>(text.back()) == 0xFF) text.pop_back();
        if (form == Form::PairsSwapped && text.size() == 8 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            text = text.substr(6, 2) + text.substr(4, 2) + text.substr(2, 2) + text.substr(0, 2);
        return text;
    }
    std::uint32_t n = 0;
    if (e.Count != 1) return {};
    if (e.Type == 4 || e.Type == 9) n = u32(*v, 0, order);
    else if (e.Type == 3 || e.Type == 8) n = u16(*v, 0, order);
    else return {};
    char buf[16];
    // Canon writes ten digits, but the EOS-1D family's serials have none to spare.
    const bool padded = form == Form::Number10 && !startsNoCase(make, "Canon EOS-1D");
    std::snprintf(buf, sizeof buf, padded ? "%010u" : "%u", static_cast<unsigned>(n));
    return buf;
}

void addSerial(FindingList& list, Serial serial, const std::string& value, const Where& where) {
    switch (serial) {
        case Serial::Body: list.add(FindingCategory::Device, "body-serial", "Camera serial number", value, where); break;
        case Serial::Internal:
            list.add(FindingCategory::Device, "internal-serial", "Camera internal serial number", value, where);
            break;
        case Serial::Lens: list.add(FindingCategory::Device, "lens-serial", "Lens serial number", value, where); break;
    }
}

void readTags(FindingList& list, ByteView data, const IFD& ifd, std::span<const SerialTag> tags, ByteOrder order,
              std::string_view model, const Where& where) {
    for (const SerialTag& st : tags)
        for (const IFDEntry& e : ifd.Entries)
            if (e.TagID == st.tag) {
                addSerial(list, st.serial, serialText(data, e, st.form, order, model), where);
                break;
            }
}

// Trail cameras (Reconyx) write a fixed record instead of a directory, its
// serial at a fixed place, as UCS-2 or plain text.
struct FixedSerial {
    std::string_view signature;
    std::size_t at, width;
    bool ucs2;
};

constexpr FixedSerial reconyxUF{"RECONYXUF\0"sv, 0x4B, 15, false};
constexpr FixedSerial reconyxH2{"RECONYXH2\0"sv, 0x7E, 30, true};
constexpr FixedSerial reconyxHyperFire{"\x01\xF1"sv, 0x2A, 30, true};

std::string fixedSerial(ByteView body, const FixedSerial& f) {
    if (!inBounds(body.size(), f.at, f.width)) return {};
    const ByteView v = body.subspan(f.at, f.width);
    std::string out;
    for (std::size_t i = 0; i < v.size(); i += f.ucs2 ? 2 : 1) {
        const unsigned c = f.ucs2 && i + 1 < v.size() ? v[i] | (unsigned{v[i + 1]} << 8) : v[i];
        if (c == 0) break;
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// The serial of a fixed record, when the note is one.
std::optional<std::string> fixedRecordSerial(ByteView body, std::string_view make) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (text.starts_with(reconyxUF.signature)) return fixedSerial(body, reconyxUF);
    if (text.starts_with(reconyxH2.signature)) return fixedSerial(body, reconyxH2);
    // The HyperFire record starts with its version, 0xF101; a firmware
    // version of 2 or 3 next, or the make, tells it apart.
    if (text.starts_with(reconyxHyperFire.signature) &&
        ((body.size() >= 4 && (body[2] == 2 || body[2] == 3) && body[3] == 0) || make == "RECONYX"))
        return fixedSerial(body, reconyxHyperFire);
    return std::nullopt;
}

}  // namespace

void readMakerNote(FindingList& list, ByteView tiff, ByteOrder order, const IFDEntry& note, std::string_view make,
                   std::string_view model, const Where& where) {
    const std::uint64_t size = std::uint64_t{getTypeSize(note.Type)} * note.Count;
    if (size <= 4 || !inBounds(tiff.size(), note.Offset, size)) return;
    const std::size_t at = note.Offset;
    const ByteView body = tiff.subspan(at, static_cast<std::size_t>(size));
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (std::optional<std::string> serial = fixedRecordSerial(body, make)) {
        addSerial(list, Serial::Body, *serial, where);
        return;
    }
    for (const Layout& l : layouts) {
        if (!l.signature.empty() ? !text.starts_with(l.signature) : !startsNoCase(make, l.make)) continue;
        // `data` is what offsets count from; `dir` is the directory's place in it.
        ByteView data;
        std::size_t dir = 0;
        ByteOrder o = l.order.value_or(order);
        switch (l.base) {
            case Base::TIFF:
                data = tiff;
                dir = at + l.dirAt;
                break;
            case Base::Note:
                data = tiff.subspan(at);
                dir = l.dirAt;
                if (l.order && hasPrefix(body, "FUJIFILM")) dir = u32(body, 8, *l.order);
                break;
            case Base::Inner: {
                if (!inBounds(body.size(), l.dirAt, 8)) return;
                data = tiff.subspan(at + l.dirAt);
                if (hasPrefix(data, "II")) o = ByteOrder::LittleEndian;
                else if (hasPrefix(data, "MM")) o = ByteOrder::BigEndian;
                else return;
                dir = u32(data, 4, o);
                break;
            }
        }
        // A note whose header names its order ("II" or "MM" after the
        // signature) is read in it.
        if (inBounds(body.size(), l.signature.size(), 2) && l.base != Base::Inner && !l.order) {
            ByteView mark = body.subspan(l.signature.size(), 2);
            if (hasPrefix(mark, "II")) o = ByteOrder::LittleEndian;
            if (hasPrefix(mark, "MM")) o = ByteOrder::BigEndian;
        }
        std::optional<IFD> ifd = directory(data, dir, l.order, o);
        if (!ifd) {
            // A note known by its make alone may be of another form.
            if (!l.signature.empty()) list.note("EXIF: the maker notes are damaged and were not read");
            return;
        }
        const std::string_view who = !model.empty() ? model : make;
        readTags(list, data, *ifd, l.tags, o, who, where);
        if (l.subTag == 0) return;
        for (const IFDEntry& e : ifd->Entries) {
            if (e.TagID != l.subTag) continue;
            // A pointer to a directory in the note, or the directory itself as
            // the entry's bytes with offsets from its own start.
            ByteView subData = data;
            std::size_t subAt = 0;
            if (std::optional<std::uint32_t> p = pointerValue(data, e, o)) {
                subAt = *p;
            } else if (e.Type == 7 && inBounds(data.size(), e.Offset, e.Count) && e.Count > 4) {
                subData = data.subspan(e.Offset, e.Count);
            } else {
                break;
            }
            ByteOrder subOrder = o;
            if (std::optional<IFD> sub = directory(subData, subAt, std::nullopt, subOrder))
                readTags(list, subData, *sub, l.subTags, subOrder, who, where);
            break;
        }
        return;
    }
}

}  // namespace quorlix::findings

// ---- FLIR ---------------------------------------------------------------------------------

namespace quorlix::findings {

namespace {

// An FFF file: "FFF\0", the creator, then at 0x14 the format version
// (100-199, which tells the byte order), at 0x18 where the record directory
// is and at 0x1c how many 32-byte entries it has.
constexpr std::size_t FFFHeaderSize = 0x40;
constexpr std::uint32_t MaxFFFRecords = 4096;
constexpr std::uint16_t RecordCameraInfo = 0x20, RecordGPSInfo = 0x2b;

// A fixed-width text field of a record.
std::string fixedText(ByteView record, std::size_t at, std::size_t width) {
    if (!inBounds(record.size(), at, width)) return {};
    ByteView v = record.subspan(at, width);
    return std::string(v.begin(), std::find(v.begin(), v.end(), std::uint8_t{0}));
}

double littleDouble(ByteView b, std::size_t at) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= std::uint64_t{b[at + i]} << (8 * i);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

float littleFloat(ByteView b, std::size_t at) {
    std::uint32_t bits = *loadU32LE(b, at);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void cameraInfo(FindingList& list, ByteView record, const Where& where) {
    struct Field {
        std::size_t at, width;
        std::string_view key, title;
    };
    constexpr Field fields[] = {
        {0xD4, 32, "model", "Camera model"},
        {0x104, 16, "body-serial", "Camera serial number"},
        {0x170, 32, "lens", "Lens model"},
        {0x1A0, 16, "lens-serial", "Lens serial number"},
        {0x21C, 32, "filter-serial", "Filter serial number"},
    };
    for (const Field& f : fields)
        list.add(FindingCategory::Device, f.key, f.title, fixedText(record, f.at, f.width), where);
}

// Always little-endian: whether it is valid, the hemispheres, then the
// position as signed degrees and the altitude in metres.
void gpsInfo(FindingList& list, ByteView record, const Where& where) {
    if (record.size() < 0x24 || *loadU32LE(record, 0) != 1) return;
    double lat = littleDouble(record, 0x10), lon = littleDouble(record, 0x18);
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) {
        list.note("FLIR: the GPS position is out of range and was not read");
        return;
    }
    if (record[0x08] == 'S' && lat > 0) lat = -lat;
    if (record[0x0A] == 'W' && lon > 0) lon = -lon;
    list.add(FindingCategory::Location, "gps-position", "GPS position", {degreesText(lat), degreesText(lon)}, where);
    const float alt = littleFloat(record, 0x20);
    if (std::isfinite(alt)) {
        char metres[48];
        std::snprintf(metres, sizeof metres, "%.1f m", static_cast<double>(alt));
        list.add(FindingCategory::Location, "gps-altitude", "GPS altitude", metres, where);
    }
}

}  // namespace

void readFLIR(FindingList& list, ByteView fff, const Where& where) {
    if (fff.size() < FFFHeaderSize || !(hasPrefix(fff, std::string_view("FFF\0", 4)) ||
                                        hasPrefix(fff, std::string_view("AFF\0", 4))))
        return;
    ByteOrder order = ByteOrder::BigEndian;
    auto version = [&] { return u32(fff, 0x14, order); };
    if (version() < 100 || version() >= 200) order = ByteOrder::LittleEndian;
    if (version() < 100 || version() >= 200) {
        list.note("FLIR: the thermal data's header is not one this program reads");
        return;
    }
    const std::uint32_t dir = u32(fff, 0x18, order), count = u32(fff, 0x1C, order);
    if (count > MaxFFFRecords || !inBounds(fff.size(), dir, std::size_t{count} * 32)) {
        list.note("FLIR: the thermal data's record directory is damaged and was not read");
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = dir + std::size_t{i} * 32;
        const std::uint16_t type = u16(fff, entry, order);
        const std::uint32_t at = u32(fff, entry + 0x0C, order), length = u32(fff, entry + 0x10, order);
        if (type != RecordCameraInfo && type != RecordGPSInfo) continue;
        if (!inBounds(fff.size(), at, length)) {
            list.note("FLIR: a record lies outside the thermal data and was not read");
            continue;
        }
        const ByteView record = fff.subspan(at, length);
        if (type == RecordCameraInfo) cameraInfo(list, record, where);
        else gpsInfo(list, record, where);
    }
}

}  // namespace quorlix::findings
