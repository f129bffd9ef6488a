// The findings' readers; see readers.hpp. The directory walks are the
// decoders' own (parseEXIF, parseIFDWithOrder, parseIPTC); what is read here
// is the few fields that tell something about a person, from the raw bytes
// of their entries.
#include "readers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/bytes.hpp"
#include "metadata/metadata.hpp"

namespace quorlix::findings {

namespace {

// At most this many findings and notes per file, and values per finding.
constexpr std::size_t MaxFindings = 512;
// note() drops whatever comes after the 32nd without a word.
constexpr std::size_t MaxNotes = 32;
// Past this limit add() appends one closing entry that tells how many were left out, so a finding
// can hold 33 strings.
constexpr std::size_t MaxValues = 32;

// UTF-8 for U+2026, three bytes. boundedValue() subtracts that size before it cuts, so the mark
// counts towards the limit.
constexpr std::string_view Ellipsis = "\xE2\x80\xA6";

// The zero byte counts as space because fixed-width metadata fields are often padded with it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

// Trims both ends, then shortens to at most FindingValueBytes bytes. A value made of nothing but
// spaces and zero bytes comes back empty, and add() relies on that to drop it.
std::string boundedValue(std::string_view value) {
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    // Measured after trimming, so padding alone does not cause a cut.
    if (value.size() <= FindingValueBytes) return std::string(value);
    // Room is left for the mark. If the byte at the cut is the second byte of a two-byte character
    // such as C3 A9, the loop below steps back onto C3, and the whole character goes rather than
    // half of it.
    std::size_t cut = FindingValueBytes - Ellipsis.size();
    // Back up to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    // Here value[cut] begins a character, so the kept part ends on a character boundary, provided
    // the input was valid UTF-8.
    return std::string(value.substr(0, cut)) + std::string(Ellipsis);
}

// Seven decimals resolve about a centimetre of latitude: 48.5 becomes "48.5000000". The readers
// here pass results of degrees() with a sign, at most 180 in size, for which 64 bytes are plenty.
std::string degreesText(double degrees) {
    char buf[64];
#ifdef QUORLIX_PORTABLE
    // The WebAssembly C++ library has no floating-point to_chars; its printf
    // rounds the same way and never changes locale.
    const int len = std::snprintf(buf, sizeof buf, "%.7f", degrees);
    // snprintf reports failure with a negative count, which becomes an empty string here instead
    // of a huge size.
    return std::string(buf, static_cast<std::size_t>(len > 0 ? len : 0));
#else
    // to_chars writes no terminating zero, so the string is built from the end pointer it returns.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, degrees, std::chars_format::fixed, 7);
    return std::string(buf, end);
#endif
}

// Zero in either dimension stands for "not found": the thumbnail readers start from zero or fall
// back to it.
std::string sizeText(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return "size unknown";
    return std::to_string(width) + "x" + std::to_string(height);
}

// The one way into the list for every reader. It bounds the values, drops blank and repeated ones,
// and adds nothing when none remain. Readers can therefore pass empty lookups straight in, as
// readXMP does for each property in its table.
void FindingList::add(FindingCategory category, std::string_view key, std::string_view title,
                      std::vector<std::string> values, const Where& where) {
    std::vector<std::string> kept;
    for (std::string& v : values) {
        // Tested before the next value is looked at, so the closing entry appears just when there
        // is a value beyond the 32 kept. Forty distinct values give 32 and then "... 8 more".
        if (kept.size() == MaxValues) {
            kept.push_back("... " + std::to_string(values.size() - MaxValues) + " more");
            break;
        }
        // Compared in bounded form, so values that differ in padding, or beyond the cut, count as
        // the same.
        std::string b = boundedValue(v);
        if (!b.empty() && std::find(kept.begin(), kept.end(), b) == kept.end()) kept.push_back(std::move(b));
    }
    // Nothing worth showing was found, so there is no finding at all rather than an empty one.
    if (kept.empty()) return;
    // The same field can be reached by several routes, for instance a serial number listed in both
    // ifd0Texts and pageTexts. Key, container and values decide; category, title and removedBy are
    // not compared, so the first of two equal findings stands.
    for (const Finding& f : out_.Items)
        if (f.Key == key && f.Container == where.container && f.Values == kept) return;
    // Checked after the search for duplicates, so a repeat of a listed finding does not raise the
    // note on a full list. The note itself appears once however often this is reached, because
    // note() drops repeats.
    if (out_.Items.size() == MaxFindings) {
        note("more findings than are listed");
        return;
    }
    out_.Items.push_back({category, std::string(key), std::string(title), std::move(kept),
                          std::string(where.container), where.removedBy});
}

// Keeps the first of equal texts. Damage that turns up in several places but reads the same is
// therefore reported once.
void FindingList::note(std::string text) {
    if (std::find(out_.Notes.begin(), out_.Notes.end(), text) != out_.Notes.end()) return;
    if (out_.Notes.size() < MaxNotes) out_.Notes.push_back(std::move(text));
}

// To be called after the readers: add() appends at the end, so a finding added later would stand
// outside its group. The sort is stable, which keeps the order of discovery within a category, and
// so the order of the tables below.
void FindingList::finish() {
    std::stable_sort(out_.Items.begin(), out_.Items.end(),
                     [](const Finding& a, const Finding& b) { return a.Category < b.Category; });
}

// ---- JPEG frame size ------------------------------------------------------------------

bool jpegPictureSize(ByteView jpeg, std::uint32_t& width, std::uint32_t& height) {
    // Requires the start-of-image marker. On each path that returns false, width and height keep
    // what the caller put there.
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
    // Steps from marker to marker. At the top of the loop pos must stand on an 0xFF, and the four
    // bytes checked here cover the marker and the length that may follow it.
    for (std::size_t pos = 2; pos + 4 <= jpeg.size();) {
        if (jpeg[pos] != 0xFF) return false;
        std::uint8_t code = jpeg[pos + 1];
        // A marker may be preceded by any number of 0xFF fill bytes. Advancing by one leaves pos
        // on the next 0xFF, which may be the real start of the marker.
        if (code == 0xFF) {
            ++pos;
            continue;
        }
        // End of image or start of scan. A frame header has to come before the scan, and after it
        // comes compressed data that cannot be walked as segments.
        if (code == 0xD9 || code == 0xDA) return false;
        // TEM, the restart markers and a repeated start of image stand alone with no length field,
        // so reading one would take the following bytes for a size.
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
            pos += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker. A value below 2 is impossible
        // and is refused.
        auto length = loadU16BE(jpeg, pos + 2);
        if (!length || *length < 2) return false;
        // C0 to CF are the start-of-frame markers of the various coding methods, except C4
        // (Huffman tables), C8 (reserved) and CC (arithmetic coding conditioning), whose contents
        // are not a picture size.
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            // After the marker come the length at pos + 2, one byte of sample precision at pos +
            // 4, then height and width. Height comes first. The 7 required below is 2 for the
            // length, 1 for the precision and 2 for each dimension.
            auto h = loadU16BE(jpeg, pos + 5), w = loadU16BE(jpeg, pos + 7);
            if (!h || !w || *length < 7) return false;
            height = *h;
            width = *w;
            return true;
        }
        // Two bytes of marker plus the length. An APP0 segment of length 16 at position 2 leads to
        // position 20.
        pos += 2 + std::size_t{*length};
    }
    return false;
}

// ---- EXIF -------------------------------------------------------------------------------

namespace {

// The field type codes of TIFF. Type 1, single bytes, is written as a bare 1 where it is accepted
// below.
constexpr std::uint16_t TypeASCII = 2, TypeShort = 3, TypeLong = 4, TypeRational = 5, TypeUndefined = 7,
                        TypeSRational = 10;

// Bytes together with the order to read their numbers in. It borrows the bytes. It wraps the whole
// TIFF data, where entry offsets apply, or just the value of one entry, where positions count from
// that value's start.
struct TIFF {
    ByteView bytes;
    ByteOrder order;

    // A read the loader refuses yields 0, the same as a stored 0. Callers that must tell the two
    // apart check the bounds first, as readThumbnail does.
    std::uint16_t u16(std::size_t at) const {
        auto v = order == ByteOrder::BigEndian ? loadU16BE(bytes, at) : loadU16LE(bytes, at);
        return v.value_or(0);
    }
    std::uint32_t u32(std::size_t at) const {
        auto v = order == ByteOrder::BigEndian ? loadU32BE(bytes, at) : loadU32LE(bytes, at);
        return v.value_or(0);
    }
};

// The value bytes of an entry, in the entry or where it points; nothing when
// they lie outside the data.
std::optional<ByteView> valueBytes(const TIFF& t, const IFDEntry& e) {
    // Computed in 64 bits: a count near 2^32 times 8 bytes would wrap in 32 bits and pass the
    // bounds check as a small size.
    std::uint64_t size = std::uint64_t{getTypeSize(e.Type)} * e.Count;
    // An entry is 12 bytes: tag, type, count, then a 4-byte field at offset 8 that holds the value
    // itself when it fits and an offset when it does not. Two SHORTs are read from here, three
    // from the offset. The view may look into the entry, so use it while the entry is alive.
    if (size <= 4) return ByteView(e.RawData).subspan(8, static_cast<std::size_t>(size));
    // The offset counts from the start of the TIFF data, so `t` has to be the whole data here, not
    // a wrapped value.
    if (!inBounds(t.bytes.size(), e.Offset, size)) return std::nullopt;
    return t.bytes.subspan(e.Offset, static_cast<std::size_t>(size));
}

// A missing directory and a missing tag both give a null pointer, so callers need not test the
// directory first. Of repeated tags the first one counts. The pointer refers into `ifd` and lasts
// no longer than its entries.
const IFDEntry* entryOf(const std::optional<IFD>& ifd, std::uint16_t tag) {
    if (!ifd) return nullptr;
    for (const IFDEntry& e : ifd->Entries)
        if (e.TagID == tag) return &e;
    return nullptr;
}

// Text up to the first zero byte.
std::string textOf(ByteView v) {
    // Without a zero byte the search ends at v.end() and the whole view is taken.
    auto nul = std::find(v.begin(), v.end(), std::uint8_t{0});
    return std::string(v.begin(), nul);
}

// An entry that is there but blank gives an empty string, not nothing. That passes through add()
// without a finding.
std::optional<std::string> asciiValue(const TIFF& t, const std::optional<IFD>& ifd, std::uint16_t tag) {
    const IFDEntry* e = entryOf(ifd, tag);
    // Some text is stored as undefined or plain bytes instead of ASCII, so those types are read as
    // well. Numeric types are refused rather than shown as characters.
    if (e == nullptr || (e->Type != TypeASCII && e->Type != TypeUndefined && e->Type != 1)) return std::nullopt;
    auto v = valueBytes(t, *e);
    if (!v) return std::nullopt;
    return textOf(*v);
}

// The rationals of an entry as numbers; nothing when one has a zero
// denominator or the values cannot be read.
std::optional<std::vector<double>> rationals(const TIFF& t, const std::optional<IFD>& ifd, std::uint16_t tag) {
    const IFDEntry* e = entryOf(ifd, tag);
    // Refusing a count of zero guarantees at least one number in a result, which degrees() and
    // readGPS rely on when they take element 0. The upper limit keeps a false count from building
    // a large vector.
    if (e == nullptr || (e->Type != TypeRational && e->Type != TypeSRational) || e->Count == 0 || e->Count > 16)
        return std::nullopt;
    auto v = valueBytes(t, *e);
    if (!v) return std::nullopt;
    // The value bytes get a reader of their own, so rational number i begins at i * 8, wherever
    // the value lies in the file.
    TIFF values{*v, t.order};
    std::vector<double> out;
    for (std::size_t i = 0; i < e->Count; ++i) {
        std::uint32_t num = values.u32(i * 8), den = values.u32(i * 8 + 4);
        // One bad rational rejects the entry, since a position without its minutes would be a
        // different place.
        if (den == 0) return std::nullopt;
        // The bits were read as unsigned. The casts turn 0xFFFFFFF6 over 1 into -10 instead of
        // 4294967286.
        if (e->Type == TypeSRational)
            out.push_back(static_cast<double>(static_cast<std::int32_t>(num)) /
                          static_cast<double>(static_cast<std::int32_t>(den)));
        else
            out.push_back(static_cast<double>(num) / static_cast<double>(den));
    }
    return out;
}

// Reads one whole number of any of the accepted integer types, widened to 32 bits. Arrays are
// refused, so no caller mistakes the first of several values for the value.
std::optional<std::uint32_t> integerValue(const TIFF& t, const std::optional<IFD>& ifd, std::uint16_t tag) {
    const IFDEntry* e = entryOf(ifd, tag);
    if (e == nullptr || e->Count != 1) return std::nullopt;
    auto v = valueBytes(t, *e);
    if (!v) return std::nullopt;
    TIFF value{*v, t.order};
    // A SHORT fills the first two bytes of the value field in either byte order, so it is read at
    // 0 and not taken from the low half of a 32-bit read.
    if (e->Type == TypeShort) return value.u16(0);
    if (e->Type == TypeLong) return value.u32(0);
    // One element of a one-byte type makes a view of one byte, so index 0 exists.
    if (e->Type == 1 || e->Type == TypeUndefined) return (*v)[0];
    return std::nullopt;
}

// Fixed notation with `decimals` digits after the point, rounded: 35.04 with one decimal reads
// "35.0".
std::string fixed(double value, int decimals) {
    char buf[64];
#ifdef QUORLIX_PORTABLE
    const int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::string(buf, static_cast<std::size_t>(len > 0 ? len : 0));
#else
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, end);
#endif
}

// `text` whole as a decimal number, as from_chars reads one.
bool decimalNumber(std::string_view text, double& value) {
#ifdef QUORLIX_PORTABLE
    // No floating-point from_chars in the WebAssembly C++ library: strtod on
    // a copy, refusing anything but the characters of a plain number.
    const std::string copy(text);
    // strtod alone would also take leading spaces, hexadecimal, "inf" and "nan". None of those
    // survive this filter.
    if (copy.empty() || copy.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
    char* parsed = nullptr;
    value = std::strtod(copy.c_str(), &parsed);
    // The whole text has to be used up: "1.2.3" passes the filter above, but strtod stops at the
    // second point.
    return parsed == copy.c_str() + copy.size();
#else
    // from_chars also reads "inf" and "nan", so callers test the result with isfinite. The pointer
    // check refuses trailing characters such as "12m".
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size();
#endif
}

// Degrees, minutes and seconds as one number; nothing out of range.
std::optional<double> degrees(const std::vector<double>& dms, double limit) {
    // Needs at least one element; minutes and seconds are optional. {48, 51, 30} gives 48 + 0.85 +
    // 0.0083333 = 48.8583333.
    double d = dms[0];
    if (dms.size() > 1) d += dms[1] / 60.0;
    if (dms.size() > 2) d += dms[2] / 3600.0;
    // Negative results are refused because the hemisphere comes from elsewhere: readGPS takes it
    // from the reference tags, and xmpCoordinate removes a minus sign before it calls. The limit
    // itself, 90 or 180, is allowed.
    if (!std::isfinite(d) || d < 0 || d > limit) return std::nullopt;
    return d;
}

// One row for the loops that look a tag up with asciiValue() and hand the rest of the row to
// add().
struct TagText {
    std::uint16_t tag;
    FindingCategory category;
    std::string_view key, title;
};

// Looked up in an image directory: IFD0 in readDirectories, and later pages in readTIFFPages. Rows
// of one category are listed in this order, as the final sort is stable. Keys are shared between
// tables so that equal values merge.
constexpr TagText ifd0Texts[] = {
    {0x010F, FindingCategory::Device, "make", "Camera make"},
    {0x0110, FindingCategory::Device, "model", "Camera model"},
    {0xC62F, FindingCategory::Device, "body-serial", "Camera serial number"},
    {0x013C, FindingCategory::Device, "computer", "Computer"},
    {0x013B, FindingCategory::People, "artist", "Artist"},
    {0x8298, FindingCategory::People, "copyright", "Copyright holder"},
    {0x0131, FindingCategory::Software, "software", "Software"},
    {0x010E, FindingCategory::Text, "description", "Description"},
};

// The same kind of table for tags looked up in the Exif directory.
constexpr TagText exifTexts[] = {
    {0xA431, FindingCategory::Device, "body-serial", "Camera serial number"},
    {0xA435, FindingCategory::Device, "lens-serial", "Lens serial number"},
    {0xA430, FindingCategory::Device, "owner", "Camera owner"},
    {0xA420, FindingCategory::Device, "unique-id", "Unique image ID"},
    {0xA433, FindingCategory::Device, "lens-make", "Lens make"},
    {0xA434, FindingCategory::Device, "lens", "Lens model"},
};

// Date and time tags with the offset tag that gives their time zone.
struct TimeTag {
    // Selects the directory of the date tag. The offset tag is looked up in the Exif directory in
    // either case.
    bool exifIFD;
    std::uint16_t tag, offsetTag;
    std::string_view key, title;
};

// "modified" has its date in IFD0 and its zone in the Exif directory, which is why the rows carry
// a flag for the first and none for the second.
constexpr TimeTag timeTags[] = {
    {true, 0x9003, 0x9011, "taken", "Taken"},
    {true, 0x9004, 0x9012, "digitised", "Digitised"},
    {false, 0x0132, 0x9010, "modified", "Modified"},
};

// The user comment: an 8-byte character code, then the text.
std::optional<std::string> userComment(const TIFF& t, const std::optional<IFD>& exif) {
    const IFDEntry* e = entryOf(exif, 0x9286);
    // Eight bytes or fewer hold no text beyond the character code.
    if (e == nullptr || e->Count <= 8) return std::nullopt;
    auto v = valueBytes(t, *e);
    if (!v) return std::nullopt;
    ByteView text = v->subspan(8);
    // The length is given because the code ends in a zero byte, at which a plain literal would
    // stop.
    if (hasPrefix(*v, std::string_view("UNICODE\0", 8))) {
        // UCS-2 in the byte order of the data; shown as its ASCII part.
        std::string out;
        TIFF u{text, t.order};
        // An odd last byte is half a character and is left out. Text ends at the first zero unit.
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
            std::uint16_t c = u.u16(i);
            if (c == 0) break;
            // Anything beyond ASCII becomes a question mark, which keeps the length visible and
            // the output valid as UTF-8.
            out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return out;
    }
    // Every other character code is read as bytes up to the first zero.
    return textOf(text);
}

// Each fact is read on its own, so a damaged position does not hide the altitude, direction or
// time. Without a GPS directory nothing is reported.
void readGPS(FindingList& list, const TIFF& t, const std::optional<IFD>& gps, const Where& where) {
    if (!gps) return;
    // Latitude and longitude are each a list of degrees, minutes and seconds. Their hemispheres
    // are kept apart as letters in tags 1 and 3.
    auto lat = rationals(t, gps, 0x0002), lon = rationals(t, gps, 0x0004);
    auto latRef = asciiValue(t, gps, 0x0001), lonRef = asciiValue(t, gps, 0x0003);
    if (lat && lon) {
        // Latitude runs to 90 degrees, longitude to 180. Both must hold, as half a position is not
        // reported.
        auto la = degrees(*lat, 90), lo = degrees(*lon, 180);
        if (la && lo) {
            // degrees() gives no negative number, so the letter alone sets the sign: 33.5 with "S"
            // becomes -33.5. A missing or different letter leaves the value north or east.
            if (latRef && latRef->starts_with("S")) *la = -*la;
            if (lonRef && lonRef->starts_with("W")) *lo = -*lo;
            list.add(FindingCategory::Location, "gps-position", "GPS position", {degreesText(*la), degreesText(*lo)},
                     where);
        } else {
            list.note("EXIF: the GPS position is out of range and was not read");
        }
    } else if (entryOf(gps, 0x0002) || entryOf(gps, 0x0004)) {
        // Reached when at least one coordinate is present but the pair could not be read. A GPS
        // directory that holds neither coordinate, perhaps just a time, gets no note.
        list.note("EXIF: the GPS position could not be read");
    }
    if (auto alt = rationals(t, gps, 0x0006)) {
        // A reference of 1 means below sea level. A missing or other reference counts as above it.
        auto ref = integerValue(t, gps, 0x0005);
        double metres = (*alt)[0] * (ref && *ref == 1 ? -1 : 1);
        if (std::isfinite(metres)) list.add(FindingCategory::Location, "gps-altitude", "GPS altitude", fixed(metres, 1) + " m", where);
    }
    if (auto dir = rationals(t, gps, 0x0011); dir && std::isfinite((*dir)[0])) {
        auto ref = asciiValue(t, gps, 0x0010);
        // The reference tells which north the angle is measured from. If it is missing or neither
        // letter, the angle is shown without that remark.
        std::string north = ref && ref->starts_with("M") ? " (magnetic north)" : ref && ref->starts_with("T") ? " (true north)" : "";
        list.add(FindingCategory::Location, "gps-direction", "Direction the camera faced",
                 fixed((*dir)[0], 1) + " degrees" + north, where);
    }
    auto date = asciiValue(t, gps, 0x001D);
    auto time = rationals(t, gps, 0x0007);
    // Date and time are separate tags and either may be missing. What is there is shown, and a
    // result that stays blank is dropped by add().
    if (date || time) {
        std::string when = date ? *date : std::string();
        // Hours, minutes and seconds are expected. A list of another length is left out, and the
        // date then stands alone.
        if (time && time->size() == 3) {
            char buf[32];
            // The remainder by 100 keeps each number within two digits, so the conversion to int
            // cannot overflow whatever the file claims, and the text fits the buffer. Fractions of
            // a second are cut off: 56.78 shows as 56.
            std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(std::fmod((*time)[0], 100.0)),
                          static_cast<int>(std::fmod((*time)[1], 100.0)), static_cast<int>(std::fmod((*time)[2], 100.0)));
            when += (when.empty() ? "" : " ") + std::string(buf) + " UTC";
        }
        list.add(FindingCategory::Time, "gps-time", "GPS time", when, where);
    }
    if (auto area = asciiValue(t, gps, 0x001C))
        list.add(FindingCategory::Location, "gps-area", "GPS area", *area, where);
}

// The thumbnail of IFD1: a JPEG stream, or uncompressed with its size in
// the directory.
void readThumbnail(FindingList& list, const TIFF& t, std::uint32_t ifd0Offset, const Where& where) {
    // The link to the next directory follows the entries: a 2-byte count, then 12 bytes per entry.
    // IFD0 at 8 with 10 entries puts it at 8 + 2 + 120 = 130. The sum is made in 64 bits so that a
    // large offset cannot wrap.
    std::uint64_t next = std::uint64_t{ifd0Offset} + 2 + 12 * std::uint64_t{t.u16(ifd0Offset)};
    // Checked here because u32() would return 0 for a link outside the data, the same as a link
    // that says there is none.
    if (!inBounds(t.bytes.size(), next, 4)) return;
    std::uint32_t ifd1Offset = t.u32(static_cast<std::size_t>(next));
    // Zero ends the chain of directories, so there is no IFD1.
    if (ifd1Offset == 0) return;
    ParsedIFD ifd1 = parseIFDWithOrder(t.bytes, ifd1Offset, t.order, 0);
    if (ifd1.error) {
        list.note("EXIF: the thumbnail directory is damaged (" + ifd1.error.message() + ")");
        return;
    }
    std::optional<IFD> dir = std::move(ifd1.ifd);
    // Position and length of a JPEG thumbnail. Both must be readable for the JPEG branch to be
    // taken.
    auto offset = integerValue(t, dir, 0x0201), length = integerValue(t, dir, 0x0202);
    std::uint32_t width = 0, height = 0;
    if (offset && length) {
        // The position counts from the start of the TIFF data, as entry offsets do. The check has
        // to come before subspan(), which does none.
        if (!inBounds(t.bytes.size(), *offset, *length)) {
            list.note("EXIF: the thumbnail lies outside the EXIF data");
            return;
        }
        // The result can be ignored: on failure both sizes are still zero and the thumbnail is
        // listed with "size unknown".
        jpegPictureSize(t.bytes.subspan(*offset, *length), width, height);
    } else if (entryOf(dir, 0x0111)) {
        // Image data in strips, with width and height as ordinary tags. An unreadable one becomes
        // 0 and so "size unknown".
        width = integerValue(t, dir, 0x0100).value_or(0);
        height = integerValue(t, dir, 0x0101).value_or(0);
    } else {
        // A directory that points to no picture is not a finding.
        return;
    }
    list.add(FindingCategory::HiddenPicture, "thumbnail", "Thumbnail, may show the uncropped original",
             sizeText(width, height), where);
}

}  // namespace

namespace {

// IFD0 and the Exif and GPS directories of `data`, read from `t`.
void readDirectories(FindingList& list, const TIFF& t, const EXIFData& data, const Where& where) {
    // Copied into an optional so that a missing IFD0 goes through entryOf() and asciiValue() like
    // any other missing directory.
    std::optional<IFD> ifd0;
    if (!data.IFDs.empty()) ifd0 = data.IFDs.front();
    // A pointer in IFD0 with no directory to match means it was announced but could not be read.
    // Without the pointer the directory is just absent, and nothing is said.
    auto damaged = [&](std::uint16_t pointer, const std::optional<IFD>& dir, std::string_view name) {
        if (entryOf(ifd0, pointer) != nullptr && !dir)
            list.note("EXIF: the " + std::string(name) + " directory is damaged and was not read");
    };
    damaged(0x8769, data.ExifIFD, "Exif");
    damaged(0x8825, data.GPSInfo, "GPS");

    readGPS(list, t, data.GPSInfo, where);
    for (const TagText& tt : ifd0Texts)
        if (auto v = asciiValue(t, ifd0, tt.tag)) list.add(tt.category, tt.key, tt.title, *v, where);
    for (const TagText& tt : exifTexts)
        if (auto v = asciiValue(t, data.ExifIFD, tt.tag)) list.add(tt.category, tt.key, tt.title, *v, where);
    for (const TimeTag& tt : timeTags) {
        const std::optional<IFD>& dir = tt.exifIFD ? data.ExifIFD : ifd0;
        auto when = asciiValue(t, dir, tt.tag);
        if (!when) continue;
        // The zone is added to a date that has text; otherwise the zone alone would be listed as a
        // moment. The date is trimmed first, so padding does not end up between it and the zone.
        if (auto zone = asciiValue(t, data.ExifIFD, tt.offsetTag); zone && !boundedValue(*when).empty())
            *when = boundedValue(*when) + " " + *zone;
        list.add(FindingCategory::Time, tt.key, tt.title, *when, where);
    }
    if (auto comment = userComment(t, data.ExifIFD)) list.add(FindingCategory::Text, "user-comment", "User comment", *comment, where);
    // The maker note is reported as present whatever its contents, and then handed on for closer
    // reading.
    if (const IFDEntry* note = entryOf(data.ExifIFD, 0x927C)) {
        list.add(FindingCategory::Device, "maker-notes", "Maker notes (the camera maker's own data, often serial numbers)",
                 "present", where);
        // Make and model come from IFD0, with empty text where they are missing, so the call is
        // made in either case.
        readMakerNote(list, t.bytes, t.order, *note, asciiValue(t, ifd0, 0x010F).value_or(""),
                      asciiValue(t, ifd0, 0x0110).value_or(""), where);
    }
}

// Camera serials and the original file's name that DNG files carry in their
// image directories, beside the TIFF text tags.
constexpr TagText pageTexts[] = {
    {0xC62F, FindingCategory::Device, "body-serial", "Camera serial number"},
    {0xA431, FindingCategory::Device, "body-serial", "Camera serial number"},
    {0xC68B, FindingCategory::Text, "original-file-name", "Original file name"},
};

// The camera's model as raw processing looks it up: cleaning keeps it.
constexpr TagText keptPageText{0xC614, FindingCategory::Device, "model", "Camera model (raw processing needs it)"};

}  // namespace

void readEXIF(FindingList& list, ByteView tiffBytes, const Where& where) {
    // parseEXIF() takes data that begins with the EXIF identifier, while `tiffBytes` begins at the
    // TIFF header. The identifier is therefore put in front of a copy.
    Bytes framed(EXIFIdentifier.begin(), EXIFIdentifier.end());
    appendRange(framed, tiffBytes, 0, tiffBytes.size());
    ParsedEXIF parsed = parseEXIF(framed);
    // Without a parsed header there is no byte order to read with, so nothing else is tried.
    if (parsed.error) {
        list.note("EXIF could not be read: " + parsed.error.message());
        return;
    }
    // Built on the original bytes, not on the framed copy: entry offsets count from the TIFF
    // header, and in the copy they would be off by the length of the identifier.
    const TIFF t{tiffBytes, parsed.data.ByteOrder};
    readDirectories(list, t, parsed.data, where);
    // Bytes 4 to 7 of a TIFF header hold the offset of IFD0, from which the thumbnail directory is
    // reached.
    readThumbnail(list, t, t.u32(4), where);
}

// Reads the directories at the offsets the caller lists, in that order. The first gets the full
// treatment with its Exif and GPS directories; the others give their text tags and modification
// date.
void readTIFFPages(FindingList& list, ByteView tiff, ByteOrder order, const std::vector<std::uint32_t>& pages,
                   const Where& where) {
    const TIFF t{tiff, order};
    // Parses one directory, or notes the reason and returns nothing, so the loop below can carry
    // on with the next page.
    auto directory = [&](std::uint32_t at, std::string_view name) -> std::optional<IFD> {
        ParsedIFD parsed = parseIFDWithOrder(tiff, at, order, 0);
        if (!parsed.error) return std::move(parsed.ifd);
        list.note("TIFF: the " + std::string(name) + " directory is damaged (" + parsed.error.message() + ")");
        return std::nullopt;
    };
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::optional<IFD> page = directory(pages[i], i == 0 ? "first page's" : "next page's");
        // A damaged page is passed over without ending the walk. If it is the first, its Exif and
        // GPS directories are not read either, since their pointers are in it.
        if (!page) continue;
        if (i == 0) {
            // Puts together the structure that parseEXIF() would deliver, so that
            // readDirectories() serves both kinds of input.
            EXIFData data;
            data.ByteOrder = order;
            data.IFDs.push_back(*page);
            // Pointers to directories are LONG, or any other integer type some writers use.
            auto pointer = [&](std::uint16_t tag) -> std::uint32_t {
                const IFDEntry* e = entryOf(page, tag);
                // Zero stands for a missing or unreadable pointer. No directory can lie at offset
                // 0, where the header is.
                return e == nullptr ? 0 : pointerValue(tiff, *e, order).value_or(0);
            };
            // If the directory is damaged, directory() notes why and ExifIFD stays empty.
            // readDirectories() then sees the pointer without its directory and adds its own note.
            if (std::uint32_t at = pointer(0x8769)) data.ExifIFD = directory(at, "Exif");
            if (std::uint32_t at = pointer(0x8825)) data.GPSInfo = directory(at, "GPS");
            readDirectories(list, t, data, where);
        } else {
            for (const TagText& tt : ifd0Texts)
                if (auto v = asciiValue(t, page, tt.tag)) list.add(tt.category, tt.key, tt.title, *v, where);
            // The date is taken as it stands, without a zone: the Exif directory that would hold
            // the offset was read for the first page alone.
            if (auto when = asciiValue(t, page, 0x0132)) list.add(FindingCategory::Time, "modified", "Modified", *when, where);
        }
        // Done for the first page as well as the later ones. A serial number already found through
        // ifd0Texts or exifTexts is recognised by add() and not listed twice.
        for (const TagText& tt : pageTexts)
            if (auto v = asciiValue(t, page, tt.tag)) list.add(tt.category, tt.key, tt.title, *v, where);
        // Marked with RemovedBy::Nothing in place of the caller's value, because this tag stays in
        // the file.
        if (auto v = asciiValue(t, page, keptPageText.tag))
            list.add(keptPageText.category, keptPageText.key, keptPageText.title, *v, {where.container, RemovedBy::Nothing});
    }
}

// ---- XMP ---------------------------------------------------------------------------------

namespace {

// Character and entity references replaced by their text.
std::string decodeEntities(std::string_view s) {
    // Makes one pass and does not decode its own output: "&amp;lt;" becomes "&lt;" and not "<".
    // Whatever is not a valid reference is copied as written.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t semi = s.find(';', i);
        // A semicolon that far away belongs to other text, so the ampersand is literal. The
        // longest form needed, "&#x10FFFF;", has its semicolon 9 places on and still fits.
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back(s[i++]);
            continue;
        }
        std::string_view name = s.substr(i + 1, semi - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            unsigned long cp = 0;
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits = name.substr(hex ? 2 : 1);
            // All digits must be used up, so "&#12a;" is refused. So are zero, numbers above
            // 0x10FFFF and the surrogates, which have no UTF-8 form.
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (ec != std::errc() || p != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF)) {
                out.append(s.substr(i, semi - i + 1));
            } else if (cp < 0x80) {
                out.push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
                // Two bytes: 0xE9 gives C3 A9, the top five bits in the first and the low six in
                // the second.
                out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                // Three bytes: 0x20AC gives E2 82 AC.
                out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                // Four bytes: 0x1F600 gives F0 9F 98 80.
                out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        } else {
            // Entities that XML does not predefine would need a document type to resolve, so they
            // stay as they are.
            out.append(s.substr(i, semi - i + 1));
        }
        i = semi + 1;
    }
    return out;
}

// What may follow a complete name. It keeps a search for one property from matching a longer name
// that begins the same way.
bool nameEnds(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '='; }

// The text inside an element, tags left out.
std::string elementText(std::string_view content) {
    // Entities are still encoded at this point, so "&lt;" in the text is not taken for a tag. The
    // caller decodes afterwards.
    std::string out;
    bool inTag = false;
    for (char c : content) {
        if (c == '<') inTag = true;
        else if (c == '>') inTag = false;
        else if (!inTag) out.push_back(c);
    }
    return out;
}

// The values of the property `name` ("dc:creator"): attributes
// (name="value") and elements, whose list items (rdf:li) are values each.
// Prefixes are taken as the XMP writers spell them.
std::vector<std::string> xmpValues(std::string_view xml, std::string_view name) {
    std::vector<std::string> values;
    // Finds each occurrence of the name and judges it by its neighbours: "<" before it makes an
    // element, white space before and "=" after it an attribute. Closing tags and mentions in text
    // match neither. The limit of 64 is tested between occurrences, so one list may exceed it.
    for (std::size_t pos = 0; values.size() < 64 && (pos = xml.find(name, pos)) != std::string_view::npos;
         pos += name.size()) {
        const std::size_t after = pos + name.size();
        // An occurrence at the very start or end of the text has no neighbour to judge by.
        if (after >= xml.size() || pos == 0) continue;
        const char before = xml[pos - 1];
        const char next = xml[after];
        if (before == '<' && nameEnds(next) && next != '=') {
            std::size_t tagEnd = xml.find('>', after);
            // With no ">" from here on, no later tag could end either.
            if (tagEnd == std::string_view::npos) break;
            // An empty element has no content, and its closing tag would not be found.
            if (xml[tagEnd - 1] == '/') continue;
            std::string close = "</" + std::string(name) + ">";
            std::size_t closeAt = xml.find(close, tagEnd);
            // No later element can close either: stop, so that hostile
            // packets cost one pass, not one per opening tag.
            if (closeAt == std::string_view::npos) break;
            std::string_view content = xml.substr(tagEnd + 1, closeAt - tagEnd - 1);
            bool items = false;
            for (std::size_t li = 0; (li = content.find("<rdf:li", li)) != std::string_view::npos;) {
                std::size_t open = content.find('>', li);
                std::size_t end = content.find("</rdf:li>", li);
                // A list item without its end, or whose opening tag does not end before it, stops
                // the list. Items already read are kept.
                if (open == std::string_view::npos || end == std::string_view::npos || open > end) break;
                items = true;
                values.push_back(decodeEntities(elementText(content.substr(open + 1, end - open - 1))));
                // Moves past "</rdf:li>", which is 9 characters long.
                li = end + 9;
            }
            // Plain content is one value. Content with child elements but no list items is a
            // structure, and its pieces are not run together into a value.
            if (!items && content.find('<') == std::string_view::npos) values.push_back(decodeEntities(content));
            // The loop then adds the length of the name, which puts the next search inside the
            // closing tag, past the start of the name there, so it is not examined again.
            pos = closeAt;
        } else if ((before == ' ' || before == '\t' || before == '\r' || before == '\n') && next == '=' &&
                   after + 1 < xml.size() && (xml[after + 1] == '"' || xml[after + 1] == '\'')) {
            // XML allows either kind of quote, and the value ends at the same kind that opened it.
            const char quote = xml[after + 1];
            std::size_t end = xml.find(quote, after + 2);
            if (end == std::string_view::npos) break;
            values.push_back(decodeEntities(xml.substr(after + 2, end - after - 2)));
            pos = end;
        }
    }
    return values;
}

// An XMP coordinate: "DDD,MM,SSk", "DDD,MM.mmk" or decimal degrees, with k
// one of N, S, E, W.
std::optional<double> xmpCoordinate(std::string_view s, double limit) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    // Blank text is refused here, since the next lines look at the last character.
    if (s.empty()) return std::nullopt;
    double sign = 1;
    char last = s.back();
    if (last == 'S' || last == 'W' || last == 's' || last == 'w') sign = -1;
    // The letter is removed for all four directions, while only south and west change the sign.
    // Text without a letter is read as it stands.
    if (std::string_view("NSEWnsew").find(last) != std::string_view::npos) s.remove_suffix(1);
    std::vector<double> parts;
    // Stops at four parts, which is enough to see that there are too many. `from` may equal the
    // size, so a trailing comma yields an empty part, which decimalNumber() refuses.
    for (std::size_t from = 0; from <= s.size() && parts.size() < 4;) {
        std::size_t comma = s.find(',', from);
        if (comma == std::string_view::npos) comma = s.size();
        std::string_view part = s.substr(from, comma - from);
        double v = 0;
        if (!decimalNumber(part, v)) return std::nullopt;
        parts.push_back(v);
        from = comma + 1;
    }
    if (parts.empty() || parts.size() > 3) return std::nullopt;
    // degrees() refuses negative numbers, so the sign is moved out first: "-33.5" becomes 33.5
    // with sign -1.
    if (parts[0] < 0) {
        sign = -sign;
        parts[0] = -parts[0];
    }
    // "33,51,30S" gives 33 + 0.85 + 0.0083333 with sign -1, so -33.8583333. "48,30.5N" gives
    // 48.5083333.
    auto d = degrees(parts, limit);
    if (!d) return std::nullopt;
    return sign * *d;
}

// As TagText, but looked up by qualified name in the text of the packet.
struct XMPProperty {
    std::string_view name;
    FindingCategory category;
    std::string_view key, title;
};

// Several names may share a key, as with the two spellings for a body serial number. Equal values
// under one key then merge in add(), while different ones stay as separate findings.
constexpr XMPProperty xmpProperties[] = {
    {"photoshop:City", FindingCategory::Location, "city", "City"},
    {"Iptc4xmpCore:Location", FindingCategory::Location, "sublocation", "Place"},
    {"photoshop:State", FindingCategory::Location, "region", "State or province"},
    {"photoshop:Country", FindingCategory::Location, "country", "Country"},
    {"Iptc4xmpCore:CountryCode", FindingCategory::Location, "country-code", "Country code"},
    {"tiff:Make", FindingCategory::Device, "make", "Camera make"},
    {"tiff:Model", FindingCategory::Device, "model", "Camera model"},
    {"aux:SerialNumber", FindingCategory::Device, "body-serial", "Camera serial number"},
    {"exifEX:BodySerialNumber", FindingCategory::Device, "body-serial", "Camera serial number"},
    {"aux:LensSerialNumber", FindingCategory::Device, "lens-serial", "Lens serial number"},
    {"exifEX:LensSerialNumber", FindingCategory::Device, "lens-serial", "Lens serial number"},
    {"aux:OwnerName", FindingCategory::Device, "owner", "Camera owner"},
    {"exifEX:CameraOwnerName", FindingCategory::Device, "owner", "Camera owner"},
    {"exif:ImageUniqueID", FindingCategory::Device, "unique-id", "Unique image ID"},
    {"exifEX:ImageUniqueID", FindingCategory::Device, "unique-id", "Unique image ID"},
    {"xmpMM:DocumentID", FindingCategory::Device, "document-id", "Document ID"},
    {"xmpMM:OriginalDocumentID", FindingCategory::Device, "document-id", "Document ID"},
    {"dc:creator", FindingCategory::People, "creator", "Creator"},
    {"dc:rights", FindingCategory::People, "copyright", "Copyright holder"},
    {"photoshop:Credit", FindingCategory::People, "credit", "Credit"},
    {"photoshop:AuthorsPosition", FindingCategory::People, "creator-title", "Creator's job title"},
    {"photoshop:CaptionWriter", FindingCategory::People, "caption-writer", "Caption writer"},
    {"xmpRights:Owner", FindingCategory::People, "copyright", "Copyright holder"},
    {"Iptc4xmpCore:CiEmailWork", FindingCategory::People, "contact-email", "Contact email"},
    {"Iptc4xmpCore:CiTelWork", FindingCategory::People, "contact-phone", "Contact phone"},
    {"Iptc4xmpCore:CiAdrExtadr", FindingCategory::People, "contact-address", "Contact address"},
    {"Iptc4xmpCore:CiAdrCity", FindingCategory::People, "contact-city", "Contact city"},
    {"Iptc4xmpCore:CiAdrRegion", FindingCategory::People, "contact-region", "Contact region"},
    {"Iptc4xmpCore:CiAdrPcode", FindingCategory::People, "contact-postcode", "Contact postal code"},
    {"Iptc4xmpCore:CiAdrCtry", FindingCategory::People, "contact-country", "Contact country"},
    {"Iptc4xmpCore:CiUrlWork", FindingCategory::People, "contact-web", "Contact web address"},
    {"exif:DateTimeOriginal", FindingCategory::Time, "taken", "Taken"},
    {"photoshop:DateCreated", FindingCategory::Time, "taken", "Taken"},
    {"exif:DateTimeDigitized", FindingCategory::Time, "digitised", "Digitised"},
    {"xmp:CreateDate", FindingCategory::Time, "created", "Created"},
    {"xmp:ModifyDate", FindingCategory::Time, "modified", "Modified"},
    {"xmp:MetadataDate", FindingCategory::Time, "metadata-date", "Metadata changed"},
    {"exif:GPSTimeStamp", FindingCategory::Time, "gps-time", "GPS time"},
    {"xmp:CreatorTool", FindingCategory::Software, "software", "Software"},
    {"dc:title", FindingCategory::Text, "title", "Title"},
    {"dc:description", FindingCategory::Text, "description", "Description"},
    {"photoshop:Headline", FindingCategory::Text, "headline", "Headline"},
    {"dc:subject", FindingCategory::Text, "keywords", "Keywords"},
    {"exif:UserComment", FindingCategory::Text, "user-comment", "User comment"},
};

}  // namespace

void readXMP(FindingList& list, std::string_view xml, const Where& where) {
    // Searches the packet as text, without an XML parser, so a damaged packet still gives what can
    // be found in it.
    auto lat = xmpValues(xml, "exif:GPSLatitude"), lon = xmpValues(xml, "exif:GPSLongitude");
    if (!lat.empty() && !lon.empty()) {
        // The first value of each is used. Just one of the two present is passed over without a
        // note.
        auto la = xmpCoordinate(lat.front(), 90), lo = xmpCoordinate(lon.front(), 180);
        if (la && lo)
            list.add(FindingCategory::Location, "gps-position", "GPS position", {degreesText(*la), degreesText(*lo)}, where);
        else
            list.note("XMP: the GPS position could not be read");
    }
    for (const std::string& alt : xmpValues(xml, "exif:GPSAltitude")) {
        // A rational: "35/1".
        double num = 0, den = 1;
        // With no slash the position is npos, substr() takes the whole text as the numerator, and
        // the denominator stays 1. "355/10" gives 35.5 m.
        std::size_t slash = alt.find('/');
        const std::string_view text(alt);
        if (!decimalNumber(text.substr(0, slash), num)) continue;
        if (slash != std::string::npos && !decimalNumber(text.substr(slash + 1), den)) continue;
        // Also catches an overflow in the division and the "inf" that from_chars accepts. The loop
        // then tries the next value.
        if (den == 0 || !std::isfinite(num / den)) continue;
        // "1" means below sea level, as in EXIF. Anything else, or nothing, counts as above.
        auto ref = xmpValues(xml, "exif:GPSAltitudeRef");
        double sign = !ref.empty() && ref.front() == "1" ? -1 : 1;
        list.add(FindingCategory::Location, "gps-altitude", "GPS altitude", fixed(sign * num / den, 1) + " m", where);
        // The first altitude that can be read is enough.
        break;
    }
    // Properties that are missing give an empty list, for which add() does nothing.
    for (const XMPProperty& p : xmpProperties) list.add(p.category, p.key, p.title, xmpValues(xml, p.name), where);

    // The editing history: each step names its action and, often, the program.
    for (std::size_t at = 0; (at = xml.find("<xmpMM:History", at)) != std::string_view::npos; ++at) {
        std::size_t end = xml.find("</xmpMM:History>", at);
        if (end == std::string_view::npos) break;
        // Restricts the searches below to the history block, so that the same names elsewhere in
        // the packet are not counted.
        std::string_view history = xml.substr(at, end - at);
        std::vector<std::string> steps = xmpValues(history, "stEvt:action");
        // Steps that name no action are counted by what they changed instead.
        if (steps.empty()) steps = xmpValues(history, "stEvt:changed");
        // The count comes first, then the programs. add() drops repeats, so a program used in ten
        // steps is named once.
        std::vector<std::string> values{std::to_string(steps.size()) + (steps.size() == 1 ? " step" : " steps")};
        for (std::string& agent : xmpValues(history, "stEvt:softwareAgent")) values.push_back(std::move(agent));
        list.add(FindingCategory::Software, "editing-history", "Editing history", std::move(values), where);
        break;
    }
}

// ---- IPTC and Photoshop resources ------------------------------------------------------------

namespace {

// As TagText, with a dataset number of record 2 in place of a tag.
struct Dataset {
    std::uint8_t number;
    FindingCategory category;
    std::string_view key, title;
};

constexpr Dataset datasets[] = {
    {90, FindingCategory::Location, "city", "City"},
    {92, FindingCategory::Location, "sublocation", "Place"},
    {95, FindingCategory::Location, "region", "State or province"},
    {101, FindingCategory::Location, "country", "Country"},
    {100, FindingCategory::Location, "country-code", "Country code"},
    {80, FindingCategory::People, "by-line", "By-line (author)"},
    {85, FindingCategory::People, "creator-title", "Creator's job title"},
    {110, FindingCategory::People, "credit", "Credit"},
    {115, FindingCategory::People, "source", "Source"},
    {116, FindingCategory::People, "copyright", "Copyright holder"},
    {118, FindingCategory::People, "contact", "Contact"},
    {122, FindingCategory::People, "caption-writer", "Caption writer"},
    {65, FindingCategory::Software, "software", "Software"},
    {5, FindingCategory::Text, "title", "Title"},
    {105, FindingCategory::Text, "headline", "Headline"},
    {120, FindingCategory::Text, "description", "Description"},
    {25, FindingCategory::Text, "keywords", "Keywords"},
    {40, FindingCategory::Text, "instructions", "Instructions"},
};

// Records are keyed by record number times 256 plus dataset number, so the city, 2:90, is found
// under 512 + 90 = 602.
constexpr std::uint16_t Record2 = 2 * 256;

void readIPTCData(FindingList& list, ByteView data, const Where& where) {
    const IPTCData iptc = parseIPTC(data).data;
    // Collects every value of a dataset, since some, such as keywords, are repeated once per
    // value. A missing dataset gives an empty list, which add() ignores.
    auto texts = [&](std::uint8_t number) {
        std::vector<std::string> out;
        auto it = iptc.Records.find(static_cast<std::uint16_t>(Record2 + number));
        if (it != iptc.Records.end())
            for (const IPTCRecord& r : it->second) out.push_back(r.Value);
        return out;
    };
    for (const Dataset& d : datasets) list.add(d.category, d.key, d.title, texts(d.number), where);
    // Date created (2:55) and time created (2:60) make one moment.
    auto dates = texts(55), times = texts(60);
    // The first date is joined with the first time if there is one. A time without a date is not
    // reported.
    if (!dates.empty()) list.add(FindingCategory::Time, "taken", "Taken", dates.front() + (times.empty() ? "" : " " + times.front()), where);
}

// The length is given because the signature includes its closing zero byte, at which a plain
// literal would stop.
constexpr std::string_view PhotoshopSignature{"Photoshop 3.0\0", 14};
constexpr std::uint16_t ResourceIPTC = 0x0404;
constexpr std::uint16_t ResourceThumbnailOld = 0x0409;
constexpr std::uint16_t ResourceThumbnail = 0x040C;

}  // namespace

void readPhotoshop(FindingList& list, ByteView payload, const Where& where) {
    // Without the signature the payload is taken for bare IPTC data.
    if (!hasPrefix(payload, PhotoshopSignature)) {
        readIPTCData(list, payload, where);
        return;
    }
    // Image resources: "8BIM", a 2-byte ID, a Pascal name padded to even
    // length, a 4-byte size, the data padded to even length.
    for (std::size_t at = PhotoshopSignature.size(); inBounds(payload.size(), at, 12) && fourCCAt(payload, at, "8BIM");) {
        // The loop condition has made sure of 12 bytes, so this load cannot come back empty.
        std::uint16_t id = *loadU16BE(payload, at + 4);
        std::size_t nameLength = payload[at + 6];
        // The name's length byte and its characters together are rounded up to even: a name of 0
        // takes 2 bytes, of 3 takes 4, of 4 takes 6.
        std::size_t sizeAt = at + 6 + ((nameLength + 2) & ~std::size_t{1});
        auto size = loadU32BE(payload, sizeAt);
        // With a false size the start of the next resource is unknown, so the walk ends here.
        // Findings already added stay.
        if (!size || !inBounds(payload.size(), sizeAt + 4, *size)) {
            list.note("Photoshop resources are damaged; those before the damage were read");
            return;
        }
        ByteView data = payload.subspan(sizeAt + 4, *size);
        if (id == ResourceIPTC) readIPTCData(list, data, where);
        // The thumbnail resource has its width at offset 4 and its height at 8, so 12 bytes make
        // both loads below succeed.
        if ((id == ResourceThumbnail || id == ResourceThumbnailOld) && data.size() >= 12)
            list.add(FindingCategory::HiddenPicture, "thumbnail", "Thumbnail, may show the uncropped original",
                     sizeText(*loadU32BE(data, 4), *loadU32BE(data, 8)), where);
        // Odd sizes are followed by one byte of padding: 5 moves on by 6. If this passes the end
        // of the payload, the loop condition stops the walk.
        at = sizeAt + 4 + ((std::size_t{*size} + 1) & ~std::size_t{1});
    }
}

// ---- C2PA ------------------------------------------------------------------------------------

namespace {

// The CBOR text string at `at`, when one stands there.
std::optional<std::string> cborText(ByteView b, std::size_t at) {
    // The top three bits give the kind of a CBOR item, and 011 is a text string.
    if (at >= b.size() || (b[at] & 0xE0) != 0x60) return std::nullopt;
    std::uint8_t info = b[at] & 0x1F;
    std::uint64_t length = 0;
    std::size_t head = 1;
    // The low five bits hold a length up to 23 directly. With 24 the length is in the next byte,
    // with 25 in the next two. 0x64 starts a text of 4 bytes, 0x78 0x20 one of 32. Longer forms
    // and strings of indefinite length are refused.
    if (info < 24) length = info;
    else if (info == 24 && at + 1 < b.size()) length = b[at + 1], head = 2;
    else if (info == 25) {
        auto l = loadU16BE(b, at + 1);
        if (!l) return std::nullopt;
        length = *l, head = 3;
    } else return std::nullopt;
    if (!inBounds(b.size(), at + head, length)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b.data() + at + head), static_cast<std::size_t>(length));
}

// Where each occurrence of `key`, as a CBOR text string, ends.
std::vector<std::size_t> cborKeys(ByteView b, std::string_view key) {
    // Searches for the encoded key as bytes instead of walking the CBOR. The pattern begins with
    // the key's length, so "claim_generator" (0x6F) does not match inside "claim_generator_info"
    // (0x74).
    std::vector<std::size_t> out;
    std::string pattern;
    // Matches the two forms cborText() knows for short strings. Keys must stay below 256 bytes, as
    // the second form has one byte for the length.
    if (key.size() < 24) pattern.push_back(static_cast<char>(0x60 + key.size()));
    else pattern += {static_cast<char>(0x78), static_cast<char>(key.size())};
    pattern += key;
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    for (std::size_t at = 0; out.size() < 64 && (at = text.find(pattern, at)) != std::string_view::npos;
         at += pattern.size())
        out.push_back(at + pattern.size());
    return out;
}

// The text after `key`, or the text of `inner` in the map that follows it.
std::vector<std::string> cborValues(ByteView b, std::string_view key, std::string_view inner = "name") {
    // Takes one value at most for each occurrence of the key. An occurrence followed by neither
    // text nor a nearby `inner` adds nothing.
    std::vector<std::string> out;
    for (std::size_t at : cborKeys(b, key)) {
        if (auto t = cborText(b, at)) {
            out.push_back(*t);
            continue;
        }
        // A map or an array of maps: its "name" member, close by.
        ByteView near = b.subspan(at, std::min<std::size_t>(b.size() - at, 256));
        for (std::size_t end : cborKeys(near, inner)) {
            if (auto t = cborText(near, end)) out.push_back(*t);
            // The first match decides, whether or not text follows it.
            break;
        }
    }
    return out;
}

// ---- the signer's certificate (DER) ----

struct DER {
    // One tag-length-value item. `content` and `end` are positions in the whole buffer, not
    // lengths, so they can be passed on as the start and limit for the items inside.
    std::uint8_t tag = 0;
    std::size_t content = 0, end = 0;
};

// Reads the header of the item at `at`, which must lie entirely below `limit`. Passing the
// parent's end as the limit keeps a child from reaching beyond its parent.
bool readDER(ByteView b, std::size_t at, std::size_t limit, DER& out) {
    if (at + 2 > limit) return false;
    out.tag = b[at];
    std::size_t length = b[at + 1], head = 2;
    // The top bit marks the long form, in which the low seven bits count the length bytes that
    // follow: 82 01 0A means 266.
    if (length & 0x80) {
        std::size_t n = length & 0x7F;
        // A count of 0 is the indefinite form, which DER does not allow. Three bytes reach 16 MB,
        // more than a certificate needs.
        if (n == 0 || n > 3 || at + 2 + n > limit) return false;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | b[at + 2 + i];
        head += n;
    }
    // Written as a subtraction so that it cannot overflow. The checks above have shown that at +
    // head does not exceed limit.
    if (length > limit - at - head) return false;
    out.content = at + head;
    out.end = out.content + length;
    return true;
}

// The common name and organisation of the subject of the certificate at `at`.
std::vector<std::string> certificateSubject(ByteView b, std::size_t at) {
    // Walks down from the certificate to its signed part and then along that part's fields by
    // position. Returns an empty list when the bytes do not have this shape, which signer() uses
    // to tell a real certificate from a chance match.
    DER cert, tbs, field;
    if (!readDER(b, at, b.size(), cert) || cert.tag != 0x30) return {};
    if (!readDER(b, cert.content, cert.end, tbs) || tbs.tag != 0x30) return {};
    std::size_t pos = tbs.content;
    // [0] version (optional), serial, signature algorithm, issuer, validity, subject.
    int index = 0;
    DER subject;
    while (pos < tbs.end && readDER(b, pos, tbs.end, field)) {
        // The version is skipped without being counted, so the subject is the fifth field whether
        // or not a version is there.
        if (index == 0 && field.tag == 0xA0) {
            pos = field.end;
            continue;
        }
        if (++index == 5) {
            subject = field;
            break;
        }
        pos = field.end;
    }
    // Reached with a smaller index when the fields ran out or one could not be read.
    if (index != 5 || subject.tag != 0x30) return {};
    std::vector<std::string> names;
    for (std::size_t p = subject.content; p < subject.end;) {
        DER set, seq, oid, value;
        // Each part of a name is a set holding a sequence of identifier and value; the first
        // sequence of each set is read. If one cannot be read the loop ends, and the names found
        // so far are returned.
        if (!readDER(b, p, subject.end, set) || !readDER(b, set.content, set.end, seq) ||
            !readDER(b, seq.content, seq.end, oid) || !readDER(b, oid.end, seq.end, value))
            break;
        // 2.5.4.3 common name, 2.5.4.10 organisation
        if (oid.tag == 0x06 && oid.end - oid.content == 3 && b[oid.content] == 0x55 && b[oid.content + 1] == 0x04 &&
            (b[oid.content + 2] == 0x03 || b[oid.content + 2] == 0x0A))
            names.emplace_back(reinterpret_cast<const char*>(b.data() + value.content), value.end - value.content);
        p = set.end;
    }
    return names;
}

// The COSE header x5chain (label 33, or the text "x5chain" some signers
// write) holds the signer's certificate first: a byte string, or an array
// of them.
std::vector<std::string> signer(ByteView b) {
    // The label as encoded in CBOR: 18 21 is the number 33, and 67 introduces a text of 7
    // characters.
    static const std::string_view labels[] = {std::string_view("\x18\x21", 2), "\x67x5chain"};
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    for (std::string_view label : labels) {
        // These bytes can also occur by chance, so each match is tried until one leads to a
        // certificate with a name. The number of tries per label is bounded.
        for (std::size_t at = 0, tries = 0; tries < 256 && (at = text.find(label, at)) != std::string_view::npos;
             ++tries) {
            at += label.size();
            std::size_t s = at;
            if (s < b.size() && (b[s] & 0xE0) == 0x80) ++s;  // an array
            // 0x59 starts a byte string with a 2-byte length, so the certificate begins 3 bytes
            // on. Its own DER header tells how long it is. Strings with another length form are
            // passed over.
            if (s + 3 >= b.size() || b[s] != 0x59) continue;
            auto names = certificateSubject(b, s + 3);
            if (!names.empty()) return names;
        }
    }
    return {};
}

}  // namespace

void readC2PAStore(FindingList& list, ByteView store, const Where& where) {
    // The generator may be plain text under one key or a map with a "name" under another. Both are
    // gathered into one finding.
    std::vector<std::string> generators = cborValues(store, "claim_generator");
    for (std::string& g : cborValues(store, "claim_generator_info")) generators.push_back(std::move(g));
    // Added even when no generator was found, with "present" as its value, because the store
    // itself is worth reporting.
    list.add(FindingCategory::Software, "c2pa-manifest", "Content Credentials (C2PA): made or signed with",
             generators.empty() ? std::vector<std::string>{"present"} : std::move(generators), where);
    // An empty result, when no certificate could be read, adds no finding.
    list.add(FindingCategory::People, "c2pa-signer", "Content Credentials (C2PA) signed by", signer(store), where);
    list.add(FindingCategory::Software, "c2pa-software", "Content Credentials (C2PA): edited with",
             cborValues(store, "softwareAgent"), where);
    std::vector<std::string> ai;
    // The type is a URI, of which the part after the last slash is kept. A value without a slash
    // is kept whole.
    for (const std::string& type : cborValues(store, "digitalSourceType"))
        if (type.find("trainedAlgorithmicMedia") != std::string::npos)
            ai.push_back(type.substr(type.rfind('/') == std::string::npos ? 0 : type.rfind('/') + 1));
    // Other source types leave the list empty, and then there is no finding.
    list.add(FindingCategory::Software, "c2pa-ai", "Content Credentials (C2PA): made with an AI model", std::move(ai),
             where);
}

}  // namespace quorlix::findings
