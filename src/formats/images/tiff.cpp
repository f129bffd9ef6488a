// TIFF and DNG cleaning and inspection; see tiff.hpp.
#include "formats/images/tiff.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bytes.hpp"
#include "metadata/metadata.hpp"
#include "engine/policy.hpp"
#include "formats/images/jpeg.hpp"

namespace quorlix {

namespace {

// ---- tags ------------------------------------------------------------------------

constexpr std::uint16_t TagNewSubfileType = 254;
constexpr std::uint16_t TagImageWidth = 256;
constexpr std::uint16_t TagImageLength = 257;
constexpr std::uint16_t TagCompression = 259;
constexpr std::uint16_t TagPhotometric = 262;
constexpr std::uint16_t TagStripOffsets = 273;
constexpr std::uint16_t TagOrientation = 274;
constexpr std::uint16_t TagStripByteCounts = 279;
constexpr std::uint16_t TagTileOffsets = 324;
constexpr std::uint16_t TagTileByteCounts = 325;
constexpr std::uint16_t TagSubIFDs = 330;
constexpr std::uint16_t TagJPEGInterchange = 513;
constexpr std::uint16_t TagJPEGInterchangeLength = 514;
constexpr std::uint16_t TagXMP = 700;
constexpr std::uint16_t TagIPTC = 33723;
constexpr std::uint16_t TagPhotoshop = 34377;
constexpr std::uint16_t TagExifIFD = 34665;
constexpr std::uint16_t TagICC = 34675;
constexpr std::uint16_t TagGPSIFD = 34853;
constexpr std::uint16_t TagInteropIFD = 40965;
constexpr std::uint16_t TagDNGVersion = 50706;
constexpr std::uint16_t TagExtraCameraProfiles = 50933;
constexpr std::uint16_t TagJUMBF = 52545;

// Compressions whose strips and tiles are JPEG streams: old-style JPEG,
// JPEG, and DNG's lossy JPEG.
constexpr std::uint16_t CompressionOldJPEG = 6;
constexpr std::uint16_t CompressionJPEG = 7;
constexpr std::uint16_t CompressionLossyJPEG = 34892;

constexpr std::uint16_t PhotometricCFA = 32803;
constexpr std::uint16_t PhotometricLinearRaw = 34892;

constexpr std::uint16_t TypeIFD = 13;
constexpr std::uint16_t TypeIFD8 = 18;

struct TagRange {
    std::uint16_t first, last;
};

// What a reader needs to draw the picture: the TIFF 6.0 baseline and
// extension tags (orientation and ICC profile are options), the TIFF/EP CFA
// tags and the DNG tags raw processing reads. Text tags, dates, camera
// serials, private data, georeferencing and the original raw file are not
// here and go.
constexpr TagRange DrawingTags[] = {
    {254, 259},      // NewSubfileType .. Compression
    {262, 263},      // PhotometricInterpretation, Threshholding
    {264, 266},      // CellWidth, CellLength, FillOrder
    {273, 273},      // StripOffsets
    {277, 284},      // SamplesPerPixel .. PlanarConfiguration
    {286, 287},      // XPosition, YPosition
    {290, 293},      // GrayResponseUnit .. T4Options/T6Options
    {296, 297},      // ResolutionUnit, PageNumber
    {301, 301},      // TransferFunction
    {317, 325},      // Predictor .. TileByteCounts
    {330, 330},      // SubIFDs
    {332, 334},      // InkSet, InkNames, NumberOfInks
    {336, 342},      // DotRange .. TransferRange
    {347, 347},      // JPEGTables
    {512, 521},      // old-style JPEG
    {529, 532},      // YCbCr and ReferenceBlackWhite
    {32995, 32998},  // Matteing, DataType, ImageDepth, TileDepth
    {33421, 33422},  // CFARepeatPatternDim, CFAPattern
    {50706, 50708},  // DNGVersion, DNGBackwardVersion, UniqueCameraModel
    {50710, 50734},  // CFAPlaneColor .. LinearResponseLimit
    {50738, 50739},  // AntiAliasStrength, ShadowScale
    {50741, 50741},  // MakerNoteSafety
    {50778, 50780},  // CalibrationIlluminant1/2, BestQualityScale
    {50829, 50834},  // ActiveArea, MaskedAreas, AsShot/Current ICC and matrices
    {50879, 50879},  // ColorimetricReference
    {50931, 50941},  // calibration signatures .. ProfileEmbedPolicy
    {50964, 50965},  // ForwardMatrix1/2
    {50970, 50970},  // PreviewColorSpace
    {50972, 50972},  // RawImageDigest
    {50974, 50975},  // SubTileBlockSize, RowInterleaveFactor
    {50981, 50982},  // ProfileLookTableDims/Data
    {51008, 51009},  // OpcodeList1/2
    {51022, 51022},  // OpcodeList3
    {51041, 51041},  // NoiseProfile
    {51089, 51091},  // original final and crop sizes
    {51107, 51112},  // table encodings .. RawToPreviewGain
    {51125, 51125},  // DefaultUserCrop
    {52525, 52538},  // gain table map, semantic masks, third illuminant
    {52543, 52544},  // RGBTables, ProfileGainTableMap2
    {52547, 52553},  // column interleave, image sequence and JPEG XL tags
};

bool drawingTag(std::uint16_t tag) {
    for (const TagRange& r : DrawingTags)
        if (tag >= r.first && tag <= r.last) return true;
    return false;
}

// ---- reading -----------------------------------------------------------------------

// Nesting of SubIFDs and of EXIF directories in one another.
constexpr int MaxDepth = 8;
// Directories in one file; far beyond real files.
constexpr std::size_t MaxDirectories = 65536;
// Values read as a list of numbers (strip offsets and counts).
constexpr std::uint64_t MaxListCount = std::uint64_t{1} << 24;
// Payloads that inspection decodes are read up to this size.
constexpr std::uint64_t DecodeLimit = std::uint64_t{16} << 20;

Error unsupported(std::string_view detail) { return Error::Detail(ErrUnsupportedImage, detail); }

std::uint64_t typeSize(std::uint16_t type) {
    switch (type) {
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        case 5:
        case 10:
        case 12:
        case 16:
        case 17:
        case 18: return 8;
        default: return 1;
    }
}

struct Layout {
    bool big = false;  // BigTIFF
    ByteOrder order = ByteOrder::LittleEndian;

    unsigned countWidth() const { return big ? 8 : 2; }
    unsigned entryWidth() const { return big ? 20 : 12; }
    unsigned offsetWidth() const { return big ? 8 : 4; }
};

std::uint64_t readUInt(ByteView input, std::size_t at, unsigned width, ByteOrder order) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        unsigned shift = order == ByteOrder::LittleEndian ? 8 * i : 8 * (width - 1 - i);
        v |= std::uint64_t{input[at + i]} << shift;
    }
    return v;
}

void writeUInt(Bytes& out, std::size_t at, std::uint64_t v, unsigned width, ByteOrder order) {
    for (unsigned i = 0; i < width; ++i) {
        unsigned shift = order == ByteOrder::LittleEndian ? 8 * i : 8 * (width - 1 - i);
        out[at + i] = static_cast<std::uint8_t>(v >> shift);
    }
}

struct Field {
    std::uint16_t tag = 0, type = 0;
    std::uint64_t count = 0;
    std::size_t entry = 0;         // file offset of the entry
    std::uint64_t value = 0;       // file offset of the value bytes
    std::uint64_t size = 0;        // bytes of the value
    bool outOfLine = false;
};

enum class Role { Image, Metadata };

struct Directory {
    std::size_t offset = 0;
    std::size_t tableSize = 0;  // count, entries and next offset
    std::vector<Field> fields;
    std::uint64_t next = 0;
    Role role = Role::Image;
    bool chain = false;        // a page of the main chain
    bool thumbnail = false;    // thorough mode leaves it out
    const Field* find(std::uint16_t tag) const {
        for (const Field& f : fields)
            if (f.tag == tag) return &f;
        return nullptr;
    }
};

struct Interval {
    std::uint64_t begin = 0, end = 0;
};

struct File {
    Layout layout;
    std::vector<Directory> dirs;
    std::vector<std::size_t> chain;  // indexes of the main chain's directories, in order
    bool dng = false;
};

// Canon's CR2 puts its signature and the raw directory's offset after the
// classic header.
Error refuseCR2(ByteView input) {
    if (fourCCAt(input, 8, std::string_view("CR\x02\0", 4)))
        return unsupported("proprietary camera raw file (Canon CR2): its maker notes hold what decoding needs");
    return Error();
}

class Reader {
public:
    Reader(const Context& ctx, ByteView input, File& file) : ctx_(ctx), in_(input), f_(file) {}

    Error read() {
        Layout& l = f_.layout;
        if (in_.size() < 8) return malformed("truncated TIFF header");
        l.order = in_[0] == 'I' ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
        l.big = readUInt(in_, 2, 2, l.order) == 43;
        std::uint64_t first = 0;
        if (l.big) {
            if (in_.size() < 16) return malformed("truncated TIFF header");
            if (readUInt(in_, 4, 2, l.order) != 8 || readUInt(in_, 6, 2, l.order) != 0)
                return malformed("unknown BigTIFF offset size");
            first = readUInt(in_, 8, 8, l.order);
        } else {
            first = readUInt(in_, 4, 4, l.order);
        }
        for (std::uint64_t at = first; at != 0;) {
            std::size_t index = 0;
            if (Error err = readDirectory(at, Role::Image, 0, index)) return err;
            f_.dirs[index].chain = true;
            f_.chain.push_back(index);
            at = f_.dirs[index].next;
        }
        if (f_.chain.empty()) return malformed("TIFF file without a directory");
        f_.dng = f_.dirs[f_.chain.front()].find(TagDNGVersion) != nullptr;
        return Error();
    }

    // The numbers a field holds (SHORT, LONG or LONG8 and the IFD types).
    Error numbers(const Field& f, std::vector<std::uint64_t>& out) const {
        std::uint64_t width = typeSize(f.type);
        if ((f.type != 3 && f.type != 4 && f.type != 16 && f.type != TypeIFD && f.type != TypeIFD8) ||
            f.count > MaxListCount)
            return malformed("TIFF offset or count field of an unexpected type");
        out.clear();
        for (std::uint64_t i = 0; i < f.count; ++i)
            out.push_back(readUInt(in_, static_cast<std::size_t>(f.value + i * width), static_cast<unsigned>(width),
                                   f_.layout.order));
        return Error();
    }

private:
    Error readDirectory(std::uint64_t at, Role role, int depth, std::size_t& index) {
        if (Error err = ctx_.err()) return err;
        if (depth > MaxDepth) return malformed("TIFF directories nested too deep");
        if (!visited_.insert(at).second) return malformed("TIFF directory loop");
        if (f_.dirs.size() >= MaxDirectories) return malformed("too many TIFF directories");
        const Layout& l = f_.layout;
        if (!inBounds(in_.size(), at, l.countWidth())) return malformed("TIFF directory past the end of the file");
        std::uint64_t count = readUInt(in_, static_cast<std::size_t>(at), l.countWidth(), l.order);
        std::uint64_t entries = at + l.countWidth();
        if (count > (in_.size() - entries) / l.entryWidth()) return malformed("TIFF directory past the end of the file");
        std::uint64_t nextAt = entries + count * l.entryWidth();
        if (!inBounds(in_.size(), nextAt, l.offsetWidth())) return malformed("TIFF directory past the end of the file");

        Directory d;
        d.offset = static_cast<std::size_t>(at);
        d.tableSize = static_cast<std::size_t>(nextAt + l.offsetWidth() - at);
        d.role = role;
        d.next = readUInt(in_, static_cast<std::size_t>(nextAt), l.offsetWidth(), l.order);
        unsigned inlineSize = l.offsetWidth();
        for (std::uint64_t i = 0; i < count; ++i) {
            std::size_t e = static_cast<std::size_t>(entries + i * l.entryWidth());
            Field f;
            f.entry = e;
            f.tag = static_cast<std::uint16_t>(readUInt(in_, e, 2, l.order));
            f.type = static_cast<std::uint16_t>(readUInt(in_, e + 2, 2, l.order));
            f.count = readUInt(in_, e + 4, l.big ? 8 : 4, l.order);
            std::size_t valueField = e + (l.big ? 12 : 8);
            std::uint64_t unit = typeSize(f.type);
            if (f.count > UINT64_MAX / unit) return malformed("TIFF value too large");
            f.size = f.count * unit;
            f.outOfLine = f.size > inlineSize;
            f.value = f.outOfLine ? readUInt(in_, valueField, inlineSize, l.order) : valueField;
            if (!inBounds(in_.size(), f.value, f.size)) return malformed("TIFF value past the end of the file");
            d.fields.push_back(f);
        }
        index = f_.dirs.size();
        f_.dirs.push_back(std::move(d));

        // Directories the entries point at. The fields are copied: the
        // vector of directories grows meanwhile.
        std::vector<Field> fields = f_.dirs[index].fields;
        for (const Field& f : fields) {
            bool sub = f.tag == TagSubIFDs && role == Role::Image;
            bool metadata = f.tag == TagExifIFD || f.tag == TagGPSIFD || f.tag == TagInteropIFD ||
                            (!drawingTag(f.tag) && (f.type == TypeIFD || f.type == TypeIFD8));
            if (!sub && !metadata) continue;
            std::vector<std::uint64_t> offsets;
            if (Error err = numbers(f, offsets)) return err;
            for (std::uint64_t o : offsets) {
                if (o == 0) continue;
                // A SubIFD is an image with a chain of its own.
                for (std::uint64_t s = o; s != 0;) {
                    std::size_t child = 0;
                    if (Error err = readDirectory(s, sub ? Role::Image : Role::Metadata, depth + 1, child)) return err;
                    s = sub ? f_.dirs[child].next : 0;
                }
            }
        }
        return Error();
    }

    const Context& ctx_;
    ByteView in_;
    File& f_;
    std::unordered_set<std::uint64_t> visited_;
};

// Proprietary raws are TIFF files that are not DNG and whose images are
// sensor data, or that carry a maker's signature in the header.
Error refuseRaw(ByteView input, const File& file) {
    if (file.dng) return Error();
    for (const Directory& d : file.dirs) {
        if (d.role != Role::Image) continue;
        const Field* p = d.find(TagPhotometric);
        if (!p || p->outOfLine || (p->type != 3 && p->type != 4)) continue;
        std::uint64_t v = readUInt(input, static_cast<std::size_t>(p->value), static_cast<unsigned>(typeSize(p->type)),
                                   file.layout.order);
        if (v == PhotometricCFA || v == PhotometricLinearRaw)
            return unsupported("proprietary camera raw file: its maker notes hold what decoding needs");
    }
    return Error();
}

// ---- deciding ------------------------------------------------------------------------

bool isThumbnail(ByteView input, const File& file, const Directory& d) {
    if (!d.chain || &d == &file.dirs[file.chain.front()] || d.find(TagSubIFDs)) return false;
    if (d.find(TagJPEGInterchange)) return true;
    const Field* t = d.find(TagNewSubfileType);
    if (!t || t->outOfLine || t->size < 1) return false;
    std::uint64_t v = readUInt(input, static_cast<std::size_t>(t->value), static_cast<unsigned>(t->size > 4 ? 4 : t->size),
                               file.layout.order);
    return (v & 1) != 0;
}

// A segment of an embedded JPEG stream (a preview, a thumbnail) whose
// payload cleaning overwrites with zeros: the marker and length stay, so
// the stream keeps its layout and still decodes to the same pixels.
struct PreviewSegment {
    Interval payload;
    std::uint64_t stream = 0;  // where its JPEG stream starts
    ContainerKind kind = ContainerKind::Unknown;
    bool blanked = false;  // counted in the report: something of it is written over
};

struct Plan {
    std::vector<std::vector<bool>> keep;  // per directory, per field
    // `protect` holds the header, the kept tables and values and the image
    // data of kept directories but for their JPEG streams, which are in
    // `jpegData`: blanking a preview's segments may write there.
    std::vector<Interval> zero, protect, jpegData;
    // The JPEG streams walked and the segments of them the policy drops.
    std::vector<Interval> jpegStreams;
    std::vector<PreviewSegment> previewSegments;
    // Whether every byte a kept entry needs is in `protect`: then the bytes
    // outside it (directories earlier writers left behind unlinked, padding,
    // trailing data) go as well.
    bool bounded = true;
    Removed removed;
    int orientation = 0;
    bool iccKept = false;
    std::vector<std::string> alsoRemoved;
};

void note(Plan& p, std::string_view kind) {
    if (std::find(p.alsoRemoved.begin(), p.alsoRemoved.end(), kind) == p.alsoRemoved.end())
        p.alsoRemoved.emplace_back(kind);
}

void markRemoved(Removed& r, std::uint16_t tag) {
    switch (tag) {
        case TagXMP: r.XMP = true; break;
        case TagIPTC:
        case TagPhotoshop: r.IPTC = true; break;
        case TagExifIFD:
        case TagGPSIFD: r.EXIF = true; break;
        case TagJUMBF: r.C2PA = true; break;
        case TagICC: r.ICCP = true; break;
        default: break;
    }
}

// One run of image data: a strip, a tile or a JPEG thumbnail, and whether
// it holds a JPEG stream.
struct DataRange {
    Interval range;
    bool jpeg = false;
};

// The image data ranges of a directory.
Error imageData(ByteView input, const Reader& reader, const File& file, const Directory& d, std::vector<DataRange>& out) {
    bool jpegCompressed = false;
    if (const Field* c = d.find(TagCompression); c && !c->outOfLine && c->type == 3) {
        const std::uint64_t v = readUInt(input, static_cast<std::size_t>(c->value), 2, file.layout.order);
        jpegCompressed = v == CompressionOldJPEG || v == CompressionJPEG || v == CompressionLossyJPEG;
    }
    auto pairUp = [&](std::uint16_t offsetsTag, std::uint16_t countsTag, bool jpeg) -> Error {
        const Field* o = d.find(offsetsTag);
        const Field* c = d.find(countsTag);
        if (!o && !c) return Error();
        if (!o || !c) return malformed("TIFF image data without its offsets or byte counts");
        std::vector<std::uint64_t> offsets, counts;
        if (Error err = reader.numbers(*o, offsets)) return err;
        if (Error err = reader.numbers(*c, counts)) return err;
        if (offsets.size() != counts.size()) return malformed("TIFF offsets and byte counts differ in number");
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (!inBounds(input.size(), offsets[i], counts[i]))
                return malformed("TIFF image data past the end of the file");
            out.push_back({{offsets[i], offsets[i] + counts[i]}, jpeg});
        }
        return Error();
    };
    if (Error err = pairUp(TagStripOffsets, TagStripByteCounts, jpegCompressed)) return err;
    if (Error err = pairUp(TagTileOffsets, TagTileByteCounts, jpegCompressed)) return err;
    return pairUp(TagJPEGInterchange, TagJPEGInterchangeLength, true);
}

// The header segments of the JPEG stream in `range`, up to its first scan,
// that the policy drops; their payloads are blanked later. A stream whose
// header does not parse is left as it is: no decoder reads past the damage.
// Segments after the first scan are not looked at.
void walkPreview(const Context& ctx, ByteView input, Interval range, const Policy& policy, Plan& p) {
    const ByteView jpeg = input.subspan(static_cast<std::size_t>(range.begin),
                                        static_cast<std::size_t>(range.end - range.begin));
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != JPEGMarkerSOI) return;
    p.jpegStreams.push_back(range);
    std::optional<bool> c2paFound;
    for (std::size_t pos = JPEGFirstMarker;;) {
        JPEGMarker m;
        if (jpegNextMarker(ctx, jpeg, pos, m) || m.kind == JPEGMarkerKind::EndOfInput || m.kind == JPEGMarkerKind::EOI)
            return;
        pos = m.end;
        if (m.kind != JPEGMarkerKind::Segment) continue;
        if (m.code == JPEGMarkerSOS) return;
        const ContainerKind kind = jpegKind(m);
        const Interval payload{range.begin + m.codeOffset + 3, range.begin + m.end};
        // APP11 goes only when it carries a C2PA manifest, as in a JPEG file.
        if (kind == ContainerKind::C2PA && !c2paFound) c2paFound = readC2PA(ctx, "jpeg", jpeg).ManifestFound;
        if (policy.thorough() && kind == ContainerKind::Colour && m.code == JPEGMarkerAPP0 &&
            hasPrefix(m.payload, std::string_view("JFIF\0", 5))) {
            // Thorough cleaning keeps the JFIF header but not its thumbnail,
            // which a same-length segment keeps as zeros.
            constexpr std::uint64_t header = 14;
            if (m.payload.size() > header)
                p.previewSegments.push_back({{payload.begin + header, payload.end}, range.begin, ContainerKind::Thumbnail});
            continue;
        }
        if (policy.drops(kind, c2paFound.value_or(false))) p.previewSegments.push_back({payload, range.begin, kind});
    }
}

// Refuses kept tables that overlap one another, the header, a kept value or
// image data: rewriting a table would change them.
Error checkTables(std::vector<Interval>& tables, const std::vector<Interval>& contents) {
    std::sort(tables.begin(), tables.end(), [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < tables.size(); ++i)
        if (tables[i].begin < tables[i - 1].end) return malformed("TIFF directories overlap");
    // Tables no longer overlap, so the one that starts last before a run
    // ends is the only one that can reach into it.
    for (const Interval& c : contents) {
        if (c.end <= c.begin) continue;
        auto after = std::partition_point(tables.begin(), tables.end(), [&](const Interval& t) { return t.begin < c.end; });
        if (after != tables.begin() && std::prev(after)->end > c.begin)
            return malformed("TIFF directory overlaps the header, a value or image data");
    }
    return Error();
}

Error decide(const Context& ctx, ByteView input, const Reader& reader, const File& file, const CleanOptions& options,
             Plan& p) {
    const std::size_t header = file.layout.big ? 16 : 8;
    p.protect.push_back({0, header});
    // Kept tables are rewritten where they stand; what else is kept must
    // lie outside them.
    std::vector<Interval> tables, contents{{0, header}};
    p.keep.resize(file.dirs.size());
    // The JPEG streams of kept directories, each walked once from where it
    // starts (a stream reached as a strip and as a JPEG thumbnail).
    std::map<std::uint64_t, std::uint64_t> streams;
    for (std::size_t i = 0; i < file.dirs.size(); ++i) {
        const Directory& d = file.dirs[i];
        const bool thumbnail = options.Thorough && isThumbnail(input, file, d);
        const bool keptDirectory = d.role == Role::Image && !thumbnail;
        std::vector<DataRange> data;
        if (d.role == Role::Image)
            if (Error err = imageData(input, reader, file, d, data)) return err;
        for (const DataRange& r : data) {
            if (!keptDirectory) {
                p.zero.push_back(r.range);
                continue;
            }
            (r.jpeg ? p.jpegData : p.protect).push_back(r.range);
            contents.push_back(r.range);
            p.bounded &= r.range.end > r.range.begin;
            if (r.jpeg) {
                std::uint64_t& end = streams[r.range.begin];
                end = std::max(end, r.range.end);
            }
        }
        if (keptDirectory) {
            p.protect.push_back({d.offset, d.offset + d.tableSize});
            tables.push_back({d.offset, d.offset + d.tableSize});
        } else
            p.zero.push_back({d.offset, d.offset + d.tableSize});
        if (thumbnail) {
            note(p, "thumbnail");
            p.removed.MetadataItems += static_cast<std::int64_t>(d.fields.size());
        }
        p.keep[i].assign(d.fields.size(), false);
        for (std::size_t k = 0; k < d.fields.size(); ++k) {
            const Field& f = d.fields[k];
            bool keep = false;
            if (keptDirectory) {
                if (f.tag == TagOrientation) {
                    keep = options.KeepOrientation;
                    if (keep && !f.outOfLine && &d == &file.dirs[file.chain.front()]) {
                        std::uint64_t v = readUInt(input, static_cast<std::size_t>(f.value),
                                                   static_cast<unsigned>(std::min<std::uint64_t>(typeSize(f.type), 4)),
                                                   file.layout.order);
                        if (v >= 2 && v <= 8) p.orientation = static_cast<int>(v);
                    }
                } else if (f.tag == TagICC) {
                    keep = !options.Thorough || options.KeepICC;
                    p.iccKept |= keep;
                } else {
                    keep = drawingTag(f.tag);
                    // Camera profiles are structures of their own, of a
                    // length no entry states.
                    p.bounded &= !(keep && f.tag == TagExtraCameraProfiles);
                }
                if (!keep) {
                    ++p.removed.MetadataItems;
                    markRemoved(p.removed, f.tag);
                    if (f.tag == TagICC) note(p, "ICC profile");
                }
            } else if (d.role == Role::Metadata) {
                markRemoved(p.removed, f.tag);
            }
            p.keep[i][k] = keep;
            if (f.outOfLine) (keep ? p.protect : p.zero).push_back({f.value, f.value + f.size});
            if (f.outOfLine && keep) contents.push_back({f.value, f.value + f.size});
        }
    }
    if (Error err = checkTables(tables, contents)) return err;
    const Policy jpegPolicy(PolicyFormat::JPEG, options);
    for (const auto& [begin, end] : streams) walkPreview(ctx, input, {begin, end}, jpegPolicy, p);
    return Error();
}

// Sorts and joins overlapping or touching intervals.
void normalise(std::vector<Interval>& v) {
    std::erase_if(v, [](const Interval& i) { return i.end <= i.begin; });
    std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
    std::vector<Interval> out;
    for (const Interval& i : v) {
        if (!out.empty() && i.begin <= out.back().end)
            out.back().end = std::max(out.back().end, i.end);
        else
            out.push_back(i);
    }
    v = std::move(out);
}

// `zero` minus `protect`; both normalised.
std::vector<Interval> subtract(const std::vector<Interval>& zero, const std::vector<Interval>& protect) {
    std::vector<Interval> out;
    std::size_t j = 0;
    for (Interval z : zero) {
        while (j < protect.size() && protect[j].end <= z.begin) ++j;
        std::uint64_t at = z.begin;
        for (std::size_t k = j; k < protect.size() && protect[k].begin < z.end; ++k) {
            if (protect[k].begin > at) out.push_back({at, protect[k].begin});
            at = std::max(at, protect[k].end);
        }
        if (at < z.end) out.push_back({at, z.end});
    }
    return out;
}

// The byte runs cleaning overwrites to blank the preview segments: each
// payload but for the bytes something kept still reads (`protect`,
// normalised). A segment counts, and its kind goes to the report, only when
// some of those bytes are not zero yet, so that a cleaned file has nothing
// left to blank.
Error blankPreviews(ByteView input, const std::vector<Interval>& protect, const Policy& policy, Plan& p,
                    std::vector<Interval>& blanks) {
    if (p.previewSegments.empty()) return Error();
    // Blanking one stream must not write over the markers of another.
    std::vector<Interval> streams = p.jpegStreams;
    std::sort(streams.begin(), streams.end(), [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < streams.size(); ++i)
        if (streams[i].begin < streams[i - 1].end) return malformed("TIFF JPEG streams overlap");
    for (PreviewSegment& s : p.previewSegments) {
        std::vector<Interval> parts = subtract({s.payload}, protect);
        bool written = false;
        for (const Interval& part : parts)
            written |= std::any_of(input.begin() + static_cast<std::ptrdiff_t>(part.begin),
                                   input.begin() + static_cast<std::ptrdiff_t>(part.end),
                                   [](std::uint8_t b) { return b != 0; });
        if (!written) continue;
        s.blanked = true;
        ++p.removed.JPEGPreviewSegments;
        OptionReport extras;
        policy.noteRemoved(s.kind, p.removed, &extras);
        for (const std::string& kind : extras.AlsoRemoved) note(p, kind);
        blanks.insert(blanks.end(), parts.begin(), parts.end());
    }
    return Error();
}

// The table of a kept directory with its kept entries, and its next offset.
Bytes rewriteTable(ByteView input, const File& file, const Directory& d, const std::vector<bool>& keep,
                   std::uint64_t next) {
    const Layout& l = file.layout;
    Bytes table(d.tableSize, 0);
    std::size_t at = l.countWidth();
    std::uint64_t kept = 0;
    for (std::size_t k = 0; k < d.fields.size(); ++k) {
        if (!keep[k]) continue;
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(d.fields[k].entry), l.entryWidth(),
                    table.begin() + static_cast<std::ptrdiff_t>(at));
        at += l.entryWidth();
        ++kept;
    }
    writeUInt(table, 0, kept, l.countWidth(), l.order);
    writeUInt(table, at, next, l.offsetWidth(), l.order);
    return table;
}

}  // namespace

bool isTIFF(ByteView input) noexcept {
    return hasPrefix(input, std::string_view("II*\0", 4)) || hasPrefix(input, std::string_view("MM\0*", 4)) ||
           hasPrefix(input, std::string_view("II+\0", 4)) || hasPrefix(input, std::string_view("MM\0+", 4));
}

std::string_view tiffBasedRawName(ByteView input) noexcept {
    if (hasPrefix(input, "IIRO") || hasPrefix(input, "IIRS") || hasPrefix(input, "MMOR")) return "Olympus ORF";
    if (hasPrefix(input, std::string_view("IIU\0", 4))) return "Panasonic RW2";
    return {};
}

CleanPlan planTIFF(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    File file;
    Reader reader(ctx, input, file);
    if (Error err = refuseCR2(input)) return {{}, {}, err};
    if (Error err = reader.read()) return {{}, {}, err};
    if (Error err = refuseRaw(input, file)) return {{}, {}, err};
    Plan p;
    if (Error err = decide(ctx, input, reader, file, options, p)) return {{}, {}, err};
    if (Error err = ctx.err()) return {{}, {}, err};

    // The chain skips the thumbnails thorough mode leaves out.
    struct Rewrite {
        std::size_t offset;
        Bytes table;
    };
    std::vector<Rewrite> rewrites;
    std::vector<std::size_t> keptChain;
    for (std::size_t i : file.chain)
        if (!(options.Thorough && isThumbnail(input, file, file.dirs[i]))) keptChain.push_back(i);
    for (std::size_t i = 0; i < file.dirs.size(); ++i) {
        const Directory& d = file.dirs[i];
        if (d.role != Role::Image) continue;
        std::uint64_t next = d.next;
        if (d.chain) {
            auto it = std::find(keptChain.begin(), keptChain.end(), i);
            if (it == keptChain.end()) continue;
            next = it + 1 == keptChain.end() ? 0 : file.dirs[*(it + 1)].offset;
        }
        rewrites.push_back({d.offset, rewriteTable(input, file, d, p.keep[i], next)});
    }
    std::vector<Interval> protect = p.protect, zero = p.zero;
    if (p.bounded) zero = {{0, input.size()}};
    normalise(protect);
    std::vector<Interval> blanks;
    if (Error err = blankPreviews(input, protect, Policy(PolicyFormat::JPEG, options), p, blanks))
        return {{}, {}, err};
    protect.insert(protect.end(), p.jpegData.begin(), p.jpegData.end());
    normalise(protect);
    normalise(zero);
    std::vector<Interval> zeros = subtract(zero, protect);
    zeros.insert(zeros.end(), blanks.begin(), blanks.end());
    normalise(zeros);

    // Literal tables and zero runs, in file order; they never overlap, as
    // the tables are protected.
    struct Edit {
        std::uint64_t offset, length;
        const Bytes* literal;
    };
    std::vector<Edit> edits;
    for (const Rewrite& r : rewrites) edits.push_back({r.offset, r.table.size(), &r.table});
    for (const Interval& z : zeros) edits.push_back({z.begin, z.end - z.begin, nullptr});
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });

    CleanPlan result;
    std::uint64_t pos = 0;
    for (const Edit& e : edits) {
        if (e.offset < pos) return {{}, {}, malformed("TIFF directories overlap")};
        result.plan.keep(static_cast<std::size_t>(pos), static_cast<std::size_t>(e.offset - pos));
        if (e.literal)
            result.plan.insert(*e.literal);
        else
            result.plan.zeros(static_cast<std::size_t>(e.length));
        pos = e.offset + e.length;
    }
    result.plan.keep(static_cast<std::size_t>(pos), static_cast<std::size_t>(input.size() - pos));

    result.report.Format = file.dng ? "dng" : "tiff";
    result.report.InputBytes = static_cast<std::int64_t>(input.size());
    result.report.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    result.report.Removed = p.removed;
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        kept.Orientation = p.orientation;
        kept.ICCKept = p.iccKept;
        if (options.Thorough) kept.AlsoRemoved = std::move(p.alsoRemoved);
        result.report.Kept = std::move(kept);
    }
    return result;
}

DetailedInfoResult inspectTIFF(const Context& parent, ByteView input, bool detailed) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    File file;
    Reader reader(ctx, input, file);
    if (Error err = refuseCR2(input)) return {{}, err};
    if (Error err = reader.read()) return {{}, err};
    if (Error err = refuseRaw(input, file)) return {{}, err};
    Plan p;
    if (Error err = decide(ctx, input, reader, file, CleanOptions{}, p)) return {{}, err};
    {
        std::vector<Interval> protect = p.protect, blanks;
        normalise(protect);
        if (Error err = blankPreviews(input, protect, Policy(PolicyFormat::JPEG, {}), p, blanks)) return {{}, err};
    }

    DetailedInfo info;
    info.Format = file.dng ? "dng" : "tiff";
    info.InputBytes = static_cast<std::int64_t>(input.size());
    info.MetadataItems = p.removed.MetadataItems;
    info.HasEXIF = p.removed.EXIF;
    info.HasXMP = p.removed.XMP;
    info.HasIPTC = p.removed.IPTC;
    info.HasC2PA = p.removed.C2PA;
    info.HasComments = p.removed.Comments;
    info.HasICCP = p.iccKept;
    const Directory& first = file.dirs[file.chain.front()];
    // The note belongs to what every inspection reports, quick or detailed.
    if (file.layout.big) info.Note = "BigTIFF: directory entries are counted, not decoded";
    if (p.removed.JPEGPreviewSegments > 0) {
        std::vector<ContainerKind> seen;
        std::string kinds;
        for (const PreviewSegment& s : p.previewSegments) {
            if (!s.blanked || std::find(seen.begin(), seen.end(), s.kind) != seen.end()) continue;
            seen.push_back(s.kind);
            kinds += (kinds.empty() ? "" : ", ") + std::string(kindName(s.kind));
        }
        if (!info.Note.empty()) info.Note += "; ";
        info.Note += "JPEG previews inside carry " + kinds + " in " + std::to_string(p.removed.JPEGPreviewSegments) +
                     (p.removed.JPEGPreviewSegments == 1 ? " segment" : " segments") + ", which cleaning blanks";
    }
    if (!detailed) return {std::move(info), Error()};
    if (!file.layout.big) {
        ByteOrder order = file.layout.order;
        auto directory = [&](std::uint64_t at) -> std::optional<IFD> {
            if (at > UINT32_MAX) return std::nullopt;
            ParsedIFD parsed = parseIFD(input, static_cast<std::uint32_t>(at), order, 0);
            if (parsed.error) return std::nullopt;
            return std::move(parsed.ifd);
        };
        auto pointer = [&](const Directory& d, std::uint16_t tag) -> std::uint64_t {
            const Field* f = d.find(tag);
            if (!f || f->outOfLine || f->size < 4) return 0;
            return readUInt(input, static_cast<std::size_t>(f->value), 4, order);
        };
        EXIFData exif;
        exif.ByteOrder = order;
        if (auto ifd0 = directory(first.offset)) exif.IFDs.push_back(std::move(*ifd0));
        if (std::uint64_t at = pointer(first, TagExifIFD)) {
            exif.ExifIFD = directory(at);
            for (const Directory& d : file.dirs)
                if (d.offset == at)
                    if (std::uint64_t interop = pointer(d, TagInteropIFD)) exif.InteropIFD = directory(interop);
        }
        if (std::uint64_t at = pointer(first, TagGPSIFD)) exif.GPSInfo = directory(at);
        if (!exif.IFDs.empty()) info.EXIFData = std::move(exif);
    }
    for (const Directory& d : file.dirs) {
        for (const Field& f : d.fields) {
            if (f.size > DecodeLimit) continue;
            ByteView value = input.subspan(static_cast<std::size_t>(f.value), static_cast<std::size_t>(f.size));
            if (f.tag == TagXMP && !info.XMPData) {
                Bytes framed(XMPSignature.begin(), XMPSignature.end());
                appendRange(framed, value, 0, value.size());
                if (ParsedXMP xmp = parseXMP(framed); !xmp.error && !xmp.data.RawXML.empty())
                    info.XMPData = std::move(xmp.data);
            }
            if (f.tag == TagIPTC && !info.IPTCData)
                if (ParsedIPTC iptc = parseIPTC(value); !iptc.data.Records.empty()) info.IPTCData = std::move(iptc.data);
        }
    }
    // What the JPEG previews carry, where the file's own directories have
    // none of it.
    for (const PreviewSegment& s : p.previewSegments) {
        if (!s.blanked || s.payload.end - s.payload.begin > DecodeLimit) continue;
        const ByteView payload = input.subspan(static_cast<std::size_t>(s.payload.begin),
                                               static_cast<std::size_t>(s.payload.end - s.payload.begin));
        if (s.kind == ContainerKind::EXIF) {
            ParsedEXIF exif = parseEXIF(payload);
            if (exif.error) continue;
            if (!info.EXIFData) {
                info.EXIFData = std::move(exif.data);
                continue;
            }
            if (!info.EXIFData->ExifIFD) info.EXIFData->ExifIFD = std::move(exif.data.ExifIFD);
            if (!info.EXIFData->GPSInfo) info.EXIFData->GPSInfo = std::move(exif.data.GPSInfo);
            if (!info.EXIFData->InteropIFD) info.EXIFData->InteropIFD = std::move(exif.data.InteropIFD);
        } else if (s.kind == ContainerKind::XMP && !info.XMPData) {
            if (ParsedXMP xmp = parseXMP(payload); !xmp.error) info.XMPData = std::move(xmp.data);
        } else if (s.kind == ContainerKind::IPTC && !info.IPTCData) {
            if (ParsedIPTC iptc = parseIPTC(payload); !iptc.error && !iptc.data.Records.empty())
                info.IPTCData = std::move(iptc.data);
        }
    }
    return {std::move(info), Error()};
}

Error readTIFFMetadata(const Context& parent, ByteView input, TIFFMetadata& out) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    File file;
    Reader reader(ctx, input, file);
    if (Error err = refuseCR2(input)) return err;
    if (Error err = reader.read()) return err;
    if (Error err = refuseRaw(input, file)) return err;
    const ByteOrder order = file.layout.order;
    out.dng = file.dng;
    out.big = file.layout.big;
    out.order = order;
    auto number = [&](const Directory& d, std::uint16_t tag) -> std::uint64_t {
        const Field* f = d.find(tag);
        if (!f || f->count != 1 || (f->type != 3 && f->type != 4 && f->type != 16)) return 0;
        return readUInt(input, static_cast<std::size_t>(f->value), static_cast<unsigned>(typeSize(f->type)), order);
    };
    const Directory* first = &file.dirs[file.chain.front()];
    std::vector<const Directory*> images{first};
    for (const Directory& d : file.dirs)
        if (d.role == Role::Image && &d != first) images.push_back(&d);
    for (const Directory* d : images) {
        if (!out.big) out.pages.push_back(static_cast<std::uint32_t>(d->offset));
        for (const Field& f : d->fields) {
            if (f.size == 0 || f.size > DecodeLimit) continue;
            ByteView value = input.subspan(static_cast<std::size_t>(f.value), static_cast<std::size_t>(f.size));
            if (f.tag == TagXMP) out.xmp.push_back(value);
            if (f.tag == TagIPTC) out.iptc.push_back(value);
            if (f.tag == TagJUMBF) out.jumbf.push_back(value);
            if (f.tag == TagPhotoshop) {
                constexpr std::string_view signature{"Photoshop 3.0\0", 14};
                Bytes resources(signature.begin(), signature.end());
                appendRange(resources, value, 0, value.size());
                out.photoshop.push_back(std::move(resources));
            }
        }
        if (d == first) continue;
        const bool thumbnail = isThumbnail(input, file, *d);
        if (!thumbnail && (number(*d, TagNewSubfileType) & 1) == 0) continue;
        TIFFMetadata::Preview p;
        p.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(number(*d, TagImageWidth), UINT32_MAX));
        p.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(number(*d, TagImageLength), UINT32_MAX));
        p.removedByThorough = thumbnail;
        out.previews.push_back(p);
    }
    return Error();
}

}  // namespace quorlix
