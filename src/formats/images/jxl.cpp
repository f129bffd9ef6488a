// JPEG XL cleaning and inspection; see jxl.hpp.
#include "formats/images/jxl.hpp"

#ifdef QUORLIX_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "metadata/metadata.hpp"
#include "formats/movies/box.hpp"
#include "formats/movies/box_types.hpp"

namespace quorlix {

namespace {

constexpr std::string_view SignatureBox{"\x00\x00\x00\x0C" "JXL \x0D\x0A\x87\x0A", 12};
constexpr std::string_view BareSignature{"\xFF\x0A", 2};

constexpr std::uint32_t TypeSignature = fourCC("JXL ");
constexpr std::uint32_t TypeLevel = fourCC("jxll");
constexpr std::uint32_t TypeCodestream = fourCC("jxlc");
constexpr std::uint32_t TypePart = fourCC("jxlp");
constexpr std::uint32_t TypeFrameIndex = fourCC("jxli");
constexpr std::uint32_t TypeGainMap = fourCC("jhgm");
constexpr std::uint32_t TypeXML = fourCC("xml ");
constexpr std::uint32_t TypeJUMBF = fourCC("jumb");
constexpr std::uint32_t TypeBrotli = fourCC("brob");
constexpr std::uint32_t TypeReconstruction = fourCC("jbrd");
constexpr std::uint32_t BrandJXL = fourCC("jxl ");

// The highest ftyp minor version readers know: 1 allows jxlp boxes out of
// order.
constexpr std::uint32_t MaxMinorVersion = 1;
// Bit 31 of a jxlp index word marks the last part.
constexpr std::uint32_t LastPartBit = 0x80000000u;

// Plain EXIF and XMP boxes that inspection decodes are read up to this size.
constexpr std::size_t DecodeLimit = std::size_t{16} << 20;

// What a box is to cleaning. Brotli boxes take the kind of the box they wrap.
enum class Kind { Structure, EXIF, XMP, JUMBF, Reconstruction, Vendor, Padding, Unknown };

// How an EXIF or XMP box holds its data: a plain Exif box has a 4-byte
// distance to the TIFF header first; a uuid box has its 16-byte type first.
enum class Form { Plain, Uuid };

struct Entry {
    Box box;
    Kind kind = Kind::Structure;
    bool compressed = false;  // a `brob` box
    Form form = Form::Plain;
};

struct Walk {
    bool bare = false;
    std::vector<Entry> boxes;
};

Error unsupported(std::string_view detail) { return Error::Detail(ErrUnsupportedImage, detail); }

// The kind of a box of type `type` (a brob box's inner type included).
Kind kindOf(std::uint32_t type) {
    switch (type) {
        case TypeSignature:
        case TypeFtyp:
        case TypeLevel:
        case TypeCodestream:
        case TypePart:
        case TypeFrameIndex:
        case TypeGainMap: return Kind::Structure;
        case TypeExif: return Kind::EXIF;
        case TypeXML: return Kind::XMP;
        case TypeJUMBF: return Kind::JUMBF;
        case TypeReconstruction: return Kind::Reconstruction;
        case TypeUuid: return Kind::Vendor;
        case TypeFree:
        case TypeSkip: return Kind::Padding;
        default: return Kind::Unknown;
    }
}

// The first 16 bytes of a uuid box that carries EXIF, as JPEG 2000 writers
// name it; the EXIF data follows, with or without its "Exif" identifier.
constexpr std::string_view EXIFUuid{"JpgTiffExif->JP2"};

// A TIFF header whose first directory's entry count lies inside the data.
bool tiffHeader(ByteView b) noexcept {
    std::uint32_t first = 0;
    if (b.size() < 8) return false;
    if (hasPrefix(b, std::string_view("II\x2A\0", 4)))
        first = *loadU32LE(b, 4);
    else if (hasPrefix(b, std::string_view("MM\0\x2A", 4)))
        first = *loadU32BE(b, 4);
    else
        return false;
    return first >= 8 && inBounds(b.size(), first, 2);
}

// The TIFF data of a uuid box that carries EXIF (its payload after the
// 16-byte type), or nothing.
std::optional<ByteView> uuidEXIF(ByteView payload) {
    if (!hasPrefix(payload, EXIFUuid)) return std::nullopt;
    ByteView data = payload.subspan(EXIFUuid.size());
    if (hasPrefix(data, EXIFIdentifier)) data = data.subspan(EXIFIdentifier.size());
    if (!tiffHeader(data)) return std::nullopt;
    return data;
}

bool uuidXMP(ByteView payload) {
    return payload.size() >= sizeof XMPUuid && std::equal(std::begin(XMPUuid), std::end(XMPUuid), payload.begin());
}

// The kind of an uncompressed uuid box, by its type: XMP and EXIF boxes are
// metadata as any other; the rest are a vendor's.
Kind uuidKind(ByteView payload) {
    if (uuidXMP(payload)) return Kind::XMP;
    if (uuidEXIF(payload)) return Kind::EXIF;
    return Kind::Vendor;
}

// A brob box may wrap any box but the codestream, container and
// reconstruction boxes.
bool wrappable(std::uint32_t inner) {
    return (inner >> 8) != (TypeCodestream >> 8) && inner != TypeReconstruction && inner != TypeBrotli;
}

Error checkFtyp(ByteView input, const Box& ftyp) {
    FieldReader r(input, ftyp.payload(), ftyp.end());
    std::uint32_t major = r.u32();
    std::uint32_t minor = r.u32();
    if (!r.ok()) return malformed("truncated ftyp box");
    if (major != BrandJXL) return malformed("ftyp box does not name the jxl brand");
    if (minor > MaxMinorVersion) return unsupported("unknown JPEG XL container version");
    return Error();
}

Error walkJXL(const Context& ctx, ByteView input, Walk& w) {
    if (hasPrefix(input, BareSignature)) {
        w.bare = true;
        return Error();
    }
    if (!hasPrefix(input, SignatureBox)) return malformed("truncated JPEG XL signature box");
    bool codestream = false, parts = false, lastPart = false;
    for (std::size_t at = 0; at < input.size();) {
        if (Error err = ctx.err()) return err;
        Entry e;
        if (Error err = readBox(input, at, input.size(), e.box)) return err;
        const Box& b = e.box;
        const std::size_t index = w.boxes.size();
        if ((index == 0) != b.is(TypeSignature)) return malformed("JPEG XL signature box out of place");
        if ((index == 1) != b.is(TypeFtyp)) return malformed("the second JPEG XL box must be ftyp");
        if (b.is(TypeFtyp))
            if (Error err = checkFtyp(input, b)) return err;
        e.kind = kindOf(b.type);
        if (b.is(TypeBrotli)) {
            auto inner = loadU32BE(input.subspan(0, b.end()), b.payload());
            if (!inner) return malformed("truncated brob box");
            if (!wrappable(*inner)) return malformed("brob box wraps a box that cannot be compressed");
            e.kind = kindOf(*inner);
            e.compressed = true;
        } else if (b.is(TypeUuid)) {
            e.kind = uuidKind(input.subspan(b.payload(), b.payloadSize()));
            if (e.kind != Kind::Vendor) e.form = Form::Uuid;
        } else if (b.is(TypeCodestream)) {
            if (codestream || parts) return malformed("more than one JPEG XL codestream box");
            codestream = true;
        } else if (b.is(TypePart)) {
            auto word = loadU32BE(input.subspan(0, b.end()), b.payload());
            if (!word) return malformed("truncated jxlp box");
            if (codestream || lastPart) return malformed("jxlp box after the end of the codestream");
            parts = true;
            lastPart = (*word & LastPartBit) != 0;
        }
        w.boxes.push_back(e);
        at = b.end();
    }
    if (w.boxes.size() < 2) return malformed("the second JPEG XL box must be ftyp");
    if (!codestream && !parts) return malformed("no JPEG XL codestream box");
    return Error();
}

struct Decision {
    std::vector<bool> drop;  // per box
    Removed removed;
    std::vector<std::string> alsoRemoved;
};

Decision decide(const Walk& w, const CleanOptions& options) {
    Decision d;
    d.drop.assign(w.boxes.size(), false);
    auto note = [&](std::string_view kind) {
        if (std::find(d.alsoRemoved.begin(), d.alsoRemoved.end(), kind) == d.alsoRemoved.end())
            d.alsoRemoved.emplace_back(kind);
    };
    for (std::size_t i = 0; i < w.boxes.size(); ++i) {
        bool drop = true;
        switch (w.boxes[i].kind) {
            case Kind::Structure: drop = false; break;
            case Kind::EXIF: d.removed.EXIF = true; break;
            case Kind::XMP: d.removed.XMP = true; break;
            case Kind::JUMBF: d.removed.C2PA = true; break;
            case Kind::Reconstruction: d.removed.JPEGReconstruction = true; break;
            case Kind::Vendor:
                drop = options.Thorough;
                if (drop) note("vendor");
                break;
            case Kind::Padding:
                drop = options.Thorough;
                if (drop) note("padding");
                break;
            case Kind::Unknown:
                drop = options.Thorough;
                if (drop) note("unknown");
                break;
        }
        d.drop[i] = drop;
        d.removed.MetadataItems += drop ? 1 : 0;
    }
    return d;
}

// The TIFF data of a plain Exif box (a 4-byte distance to the TIFF header,
// then the header) or of a uuid EXIF box.
std::optional<EXIFData> decodeEXIFBox(ByteView payload, Form form) {
    std::size_t tiff = 0;
    if (form == Form::Uuid) {
        std::optional<ByteView> data = uuidEXIF(payload);
        if (!data) return std::nullopt;
        tiff = payload.size() - data->size();
    } else {
        auto skip = loadU32BE(payload, 0);
        if (!skip || !inBounds(payload.size(), 4, *skip)) return std::nullopt;
        tiff = 4 + static_cast<std::size_t>(*skip);
    }
    Bytes framed(EXIFIdentifier.begin(), EXIFIdentifier.end());
    appendRange(framed, payload, tiff, payload.size() - tiff);
    ParsedEXIF parsed = parseEXIF(framed);
    if (parsed.error) return std::nullopt;
    return std::move(parsed.data);
}

std::optional<XMPData> decodeXMPBox(ByteView packet) {
    Bytes framed(XMPSignature.begin(), XMPSignature.end());
    appendRange(framed, packet, 0, packet.size());
    ParsedXMP parsed = parseXMP(framed);
    if (parsed.error || parsed.data.RawXML.empty()) return std::nullopt;
    return std::move(parsed.data);
}

// A compressed box's contents are decompressed up to this many bytes each,
// and this many for the whole file, so that a small file cannot ask for
// much memory.
constexpr std::size_t DecompressLimit = std::size_t{4} << 20;
constexpr std::size_t DecompressBudget = std::size_t{16} << 20;

// The Brotli stream `data` decompressed into `out`, up to `limit` bytes;
// false when it is damaged or longer than that (`out` then holds what came
// before).
bool decompressed([[maybe_unused]] ByteView data, [[maybe_unused]] std::size_t limit, Bytes& out) {
    out.clear();
#ifdef QUORLIX_HAVE_BROTLI
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return false;
    const std::uint8_t* next = data.data();
    std::size_t available = data.size();
    std::uint8_t buffer[16384];
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() < limit) {
        std::uint8_t* to = buffer;
        std::size_t room = std::min(sizeof buffer, limit - out.size());
        result = BrotliDecoderDecompressStream(state, &available, &next, &room, &to, nullptr);
        out.insert(out.end(), buffer, to);
    }
    BrotliDecoderDestroyInstance(state);
    return result == BROTLI_DECODER_RESULT_SUCCESS;
#else
    return false;
#endif
}

// The TIFF data of an Exif box's payload.
ByteView exifTIFF(ByteView payload) {
    auto skip = loadU32BE(payload, 0);
    if (!skip || !inBounds(payload.size(), 4, *skip)) return {};
    return payload.subspan(4 + static_cast<std::size_t>(*skip));
}

}  // namespace

bool jxlReadsCompressedBoxes() noexcept {
#ifdef QUORLIX_HAVE_BROTLI
    return true;
#else
    return false;
#endif
}

Error readJXLMetadata(const Context& parent, ByteView input, JXLMetadata& out) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Walk w;
    if (Error err = walkJXL(ctx, input, w)) return err;
    std::size_t budget = DecompressBudget;
    for (const Entry& e : w.boxes) {
        if (e.kind != Kind::EXIF && e.kind != Kind::XMP && e.kind != Kind::JUMBF && e.kind != Kind::Reconstruction)
            continue;
        ByteView payload = input.subspan(e.box.payload(), e.box.payloadSize());
        Bytes inflated;
        if (e.compressed) {
            if (!jxlReadsCompressedBoxes()) {
                ++out.compressedNotRead;
                continue;
            }
            if (Error err = ctx.err()) return err;
            bool whole = decompressed(payload.subspan(4), std::min(DecompressLimit, budget), inflated);
            budget -= inflated.size();
            if (!whole) ++out.compressedDamaged;
            payload = inflated;
        }
        if (e.form == Form::Uuid && e.kind == Kind::XMP) payload = payload.subspan(sizeof XMPUuid);
        switch (e.kind) {
            case Kind::EXIF:
                if (ByteView tiff = e.form == Form::Uuid ? uuidEXIF(payload).value_or(ByteView{}) : exifTIFF(payload);
                    !tiff.empty())
                    out.exif.emplace_back(tiff.begin(), tiff.end());
                break;
            case Kind::XMP: out.xmp.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size()); break;
            case Kind::JUMBF:
                if (e.compressed) {
                    // The store as the reader knows it: a box header before the contents.
                    Bytes store;
                    appendBoxHeader(store, TypeJUMBF, 8 + payload.size(), false);
                    appendRange(store, payload, 0, payload.size());
                    out.c2pa.push_back(std::move(store));
                } else {
                    out.c2pa.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(e.box.offset),
                                          input.begin() + static_cast<std::ptrdiff_t>(e.box.end()));
                }
                break;
            case Kind::Reconstruction: out.reconstructionBytes += e.box.payloadSize(); break;
            default: break;
        }
    }
    return Error();
}

bool isJXL(ByteView input) noexcept { return hasPrefix(input, BareSignature) || hasPrefix(input, SignatureBox); }

CleanPlan planJXL(const Context& parent, ByteView input, const CleanOptions& options) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Walk w;
    if (Error err = walkJXL(ctx, input, w)) return {{}, {}, err};
    Decision d = decide(w, options);

    CleanPlan result;
    if (w.bare) result.plan.keep(0, input.size());
    for (std::size_t i = 0; i < w.boxes.size(); ++i) {
        if (d.drop[i]) continue;
        result.plan.keep(w.boxes[i].box.offset, w.boxes[i].box.size);
        // Vendor and unknown boxes may hold anything; the report names them.
        const Kind kind = w.boxes[i].kind;
        if (kind == Kind::Vendor || kind == Kind::Unknown) {
            std::string type;
            for (int shift = 24; shift >= 0; shift -= 8)
                type += static_cast<char>((w.boxes[i].box.type >> shift) & 0xFF);
            result.plan.noteKept(kind == Kind::Vendor ? ContainerKind::Vendor : ContainerKind::Unknown, std::move(type));
        }
    }

    result.report.Format = "jxl";
    result.report.InputBytes = static_cast<std::int64_t>(input.size());
    result.report.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    result.report.Removed = d.removed;
    if (options.any()) {
        // The codestream's own orientation and colour profile rule and stay.
        OptionReport kept;
        kept.Options = options;
        if (options.Thorough) kept.AlsoRemoved = std::move(d.alsoRemoved);
        result.report.Kept = std::move(kept);
    }
    return result;
}

DetailedInfoResult inspectJXL(const Context& parent, ByteView input, bool detailed) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    Walk w;
    if (Error err = walkJXL(ctx, input, w)) return {{}, err};
    Decision d = decide(w, CleanOptions{});

    DetailedInfo info;
    info.Format = "jxl";
    info.InputBytes = static_cast<std::int64_t>(input.size());
    info.MetadataItems = d.removed.MetadataItems;
    if (w.bare)
        info.Note = "bare codestream: no metadata boxes; a colour profile in its header stays";
    else if (d.removed.JPEGReconstruction)
        info.Note = "JPEG reconstruction data: cleaning removes it, the picture stays the same";
    for (const Entry& e : w.boxes) {
        info.HasEXIF |= e.kind == Kind::EXIF;
        info.HasXMP |= e.kind == Kind::XMP;
        info.HasC2PA |= e.kind == Kind::JUMBF;
        if (!detailed || e.compressed || e.box.payloadSize() > DecodeLimit) continue;
        ByteView payload = input.subspan(e.box.payload(), e.box.payloadSize());
        if (e.kind == Kind::EXIF && !info.EXIFData) info.EXIFData = decodeEXIFBox(payload, e.form);
        if (e.kind == Kind::XMP && !info.XMPData)
            info.XMPData = decodeXMPBox(e.form == Form::Uuid ? payload.subspan(sizeof XMPUuid) : payload);
    }
    return {std::move(info), Error()};
}

}  // namespace quorlix
