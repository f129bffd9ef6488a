// Format recognition by content, and the registry of formats: one row per
// format with its recogniser and walkers.
#include <initializer_list>
#include <string>

#include "core/bytes.hpp"
#include "formats/audio/audio.hpp"
#include "formats/documents/office.hpp"
#include "formats/documents/pdf.hpp"
#include "formats/images/gif.hpp"
#include "formats/images/heif.hpp"
#include "formats/movies/video.hpp"
#include "formats/images/jxl.hpp"
#include "formats/images/tiff.hpp"
#include "engine/internal.hpp"

namespace quorlix {

namespace {
// The length is given outright, so the view covers eight bytes whatever they hold. The escape \x89
// ends at P because P is no hex digit; a letter from A to F there would be swallowed into it.
constexpr std::string_view PNGSignature{"\x89PNG\r\n\x1a\n", 8};
}

// The size test has to stay first, since it guards both index reads. Two bytes are enough to
// match, and this is the first row of the table, so whatever begins FF D8 goes to the JPEG walker
// before another recogniser is asked.
bool isJPEG(ByteView input) noexcept { return input.size() >= 2 && input[0] == 0xFF && input[1] == 0xD8; }

bool isPNG(ByteView input) noexcept { return hasPrefix(input, PNGSignature); }

// RIFF is a shared wrapper, so the form type at offset 8 has to match too; a WAV file differs only
// there. The size field at bytes 4 to 7 is not looked at.
bool isWebP(ByteView input) noexcept {
    return input.size() >= 12 && fourCCAt(input, 0, "RIFF") && fourCCAt(input, 8, "WEBP");
}

namespace {

// Packs each name big-endian, the way loadU32BE reads a brand from the file, so "avif" becomes
// 0x61766966. Names must be exactly four characters: a fifth would shift the first one out of the
// 32 bits.
bool brandIn(std::uint32_t brand, std::initializer_list<std::string_view> names) noexcept {
    for (std::string_view name : names) {
        std::uint32_t code = 0;
        // Where char is signed, a byte above 0x7F would widen to a negative number and set all the
        // higher bits; the cast prevents that.
        for (char c : name) code = (code << 8) | static_cast<std::uint8_t>(c);
        if (brand == code) return true;
    }
    return false;
}

// Brands that name an AV1 still image or sequence, and the HEVC and generic
// image brands (still-image profiles, sequences and the MIAF profiles).
bool avifBrand(std::uint32_t b) noexcept { return brandIn(b, {"avif", "avis", "avio", "MA1A", "MA1B"}); }
bool hevcBrand(std::uint32_t b) noexcept {
    return brandIn(b, {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "MiHA", "MiHB", "MiHE"});
}
// These brands say that the file is an image but not how it is coded, so bmffFamily goes on to the
// compatible brands before it settles on a family.
bool genericImageBrand(std::uint32_t b) noexcept { return brandIn(b, {"mif1", "mif2", "msf1", "miaf", "MiAC"}); }

}  // namespace

// A specific major brand decides at once; otherwise the compatible brands do. For example, a
// 24-byte ftyp box with major mif1 and compatible brands mif1 and avif sets both image and avif,
// and comes out as AVIF.
BMFFFamily bmffFamily(ByteView input) noexcept {
    if (!fourCCAt(input, 4, "ftyp")) return BMFFFamily::None;
    std::uint32_t size = *loadU32BE(input, 0);
    // Sixteen bytes hold the box header, the major brand and the minor version. The box must also
    // lie wholly inside the input, which is what lets the reads below dereference their results
    // unchecked. Sizes 0 and 1, which have special meanings in this box format, count as no match.
    if (size < 16 || size > input.size()) return BMFFFamily::None;
    std::uint32_t major = *loadU32BE(input, 8);
    if (brandIn(major, {"mif3"})) return BMFFFamily::Packed;
    if (avifBrand(major)) return BMFFFamily::AVIF;
    if (hevcBrand(major)) return BMFFFamily::HEIF;
    bool image = genericImageBrand(major), avif = false, mif3 = false;
    // Compatible brands start at 16, after the minor version at 12. A tail shorter than four bytes
    // is ignored: with size 22 only the brand at 16 is read.
    for (std::size_t at = 16; at + 4 <= size; at += 4) {
        std::uint32_t brand = *loadU32BE(input, at);
        avif |= avifBrand(brand);
        mif3 |= brandIn(brand, {"mif3"});
        image |= hevcBrand(brand) || genericImageBrand(brand);
    }
    // Tested after the whole list is read, so the order of brands in the file does not matter.
    // AVIF outranks the other image brands, and mif3 counts only when no image brand was seen.
    if (avif) return BMFFFamily::AVIF;
    if (image) return BMFFFamily::HEIF;
    if (mif3) return BMFFFamily::Packed;
    return BMFFFamily::None;
}

bool isGIF(ByteView input) noexcept { return hasPrefix(input, "GIF87a") || hasPrefix(input, "GIF89a"); }

namespace {

bool isHEIF(ByteView input) noexcept {
    BMFFFamily family = bmffFamily(input);
    return family == BMFFFamily::HEIF || family == BMFFFamily::AVIF;
}

// The table wants a function of context and input, while inspectHEIF takes a third argument for
// detail. This adapter passes false and moves out just the Info part of the detailed result, along
// with the error. The GIF, movie, JPEG XL and TIFF pairs work the same way.
InfoResult quickHEIF(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectHEIF(ctx, input, false);
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}
DetailedInfoResult detailedHEIF(const Context& ctx, ByteView input) { return inspectHEIF(ctx, input, true); }

InfoResult quickGIF(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectGIF(ctx, input, false);
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}
DetailedInfoResult detailedGIF(const Context& ctx, ByteView input) { return inspectGIF(ctx, input, true); }

// Movies: one row per format name, all served by the same walker.
bool isMOV(ByteView input) noexcept { return movieFormat(input) == "mov"; }
// Each movie recogniser compares against one exact name, so at most one of the five rows can match
// and their order among themselves is free.
bool isMP4(ByteView input) noexcept { return movieFormat(input) == "mp4"; }
bool is3GP(ByteView input) noexcept { return movieFormat(input) == "3gp"; }
bool is3G2(ByteView input) noexcept { return movieFormat(input) == "3g2"; }
bool isM4V(ByteView input) noexcept { return movieFormat(input) == "m4v"; }

InfoResult quickMovie(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectMovie(ctx, input, false);
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}
DetailedInfoResult detailedMovie(const Context& ctx, ByteView input) { return inspectMovie(ctx, input, true); }
InfoResult quickJXL(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectJXL(ctx, input, false);
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}
DetailedInfoResult detailedJXL(const Context& ctx, ByteView input) { return inspectJXL(ctx, input, true); }

InfoResult quickTIFF(const Context& ctx, ByteView input) {
    DetailedInfoResult r = inspectTIFF(ctx, input, false);
    return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)};
}
DetailedInfoResult detailedTIFF(const Context& ctx, ByteView input) { return inspectTIFF(ctx, input, true); }

// Order matters, because recogniseFormat takes the first match: HEIF is asked before the movie
// rows, which also go by content. The sixth value is anySize, which lets dispatch accept input
// above MaxInputBytes, so set it only for walkers that read a bounded part. The seventh is
// planInto, used by CleanInto; JPEG spells out false just to reach it.
constexpr ImageFormat formats[] = {
    {"jpeg", isJPEG, planJPEG, infoJPEG, infoJPEGDetailed, false, planJPEGInto},
    {"png", isPNG, planPNG, infoPNG, infoPNGDetailed},
    {"webp", isWebP, planWebP, infoWebP, infoWebPDetailed},
    {"heif", isHEIF, planHEIF, quickHEIF, detailedHEIF},
    {"gif", isGIF, planGIF, quickGIF, detailedGIF},
    {"mp4", isMP4, planMovie, quickMovie, detailedMovie, true},
    {"mov", isMOV, planMovie, quickMovie, detailedMovie, true},
    {"3gp", is3GP, planMovie, quickMovie, detailedMovie, true},
    {"3g2", is3G2, planMovie, quickMovie, detailedMovie, true},
    {"m4v", isM4V, planMovie, quickMovie, detailedMovie, true},
    {"jxl", isJXL, planJXL, quickJXL, detailedJXL},
    {"tiff", isTIFF, planTIFF, quickTIFF, detailedTIFF},
    {"docx", isDOCX, planOffice, infoOffice, detailedOffice},
    {"docm", isDOCM, planOffice, infoOffice, detailedOffice},
    {"xlsx", isXLSX, planOffice, infoOffice, detailedOffice},
    {"xlsm", isXLSM, planOffice, infoOffice, detailedOffice},
    {"pptx", isPPTX, planOffice, infoOffice, detailedOffice},
    {"pptm", isPPTM, planOffice, infoOffice, detailedOffice},
    {"odt", isODT, planOffice, infoOffice, detailedOffice},
    {"ods", isODS, planOffice, infoOffice, detailedOffice},
    {"odp", isODP, planOffice, infoOffice, detailedOffice},
    {"odg", isODG, planOffice, infoOffice, detailedOffice},
    {"pdf", isPDF, planPDF, infoPDF, infoPDFDetailed},
    // Recordings: their walkers read headers and metadata only. MP3 comes
    // last, as a bare MPEG audio stream is known only by its frame headers.
    {"flac", isFLAC, planFLAC, infoFLAC, detailedFLAC, true},
    {"ogg", isOgg, planOgg, infoOgg, detailedOgg, true},
    {"wav", isRIFFWave, planRIFFWave, infoRIFFWave, detailedRIFFWave, true},
    {"aiff", isAIFF, planAIFF, infoAIFF, detailedAIFF, true},
    {"mp3", isMP3, planMP3, infoMP3, detailedMP3, true},
};

// Descriptive text kept apart from the table above, and nothing ties the two together, so a new
// format needs an entry in both. The second column may hold names without a row of their own, such
// as avif, dng and opus.
constexpr FormatFamily families[] = {
    {"JPEG", "jpeg", "removes EXIF, XMP, IPTC, comments, C2PA"},
    {"PNG", "png", "removes eXIf, tEXt/zTXt/iTXt, tIME, iCCP, caBX (C2PA)"},
    {"WebP", "webp", "removes EXIF, XMP, ICCP"},
    {"HEIF/HEIC, AVIF", "heif avif", "removes EXIF and XMP items, C2PA; keeps every byte of the picture in place"},
    {"GIF", "gif", "removes comments, XMP, C2PA and application extensions except the loop count"},
    {"JPEG XL", "jxl", "removes Exif, xml, jumb (C2PA), their brob boxes and JPEG reconstruction data"},
    {"TIFF, DNG", "tiff dng", "rewrites each directory in place with the tags that draw the picture"},
    {"MP4, MOV, 3GP, 3G2, M4V", "mp4 mov 3gp 3g2 m4v",
     "blanks location, device, user data, XMP, C2PA and dates where they stand; keeps every byte of the picture "
     "and sound"},    {"MP3, FLAC, Ogg, Opus, WAV, AIFF", "mp3 flac ogg opus wav aiff",
     "blanks ID3, APE, Vorbis comments, pictures, bext, iXML, LIST and XMP at the same size and cuts tags off an "
     "MP3's end; keeps every byte of the sound"},
    {"DOCX, XLSX, PPTX (and macro forms), ODT, ODS, ODP, ODG", "docx docm xlsx xlsm pptx pptm odt ods odp odg",
     "removes properties, people, revision IDs, printer settings, thumbnails and photos' metadata; copies untouched "
     "parts as they are"},
    {"PDF", "pdf",
     "rewrites the last revision without Info, XMP, private data, thumbnails, annotation authors and photo "
     "metadata; keeps every glyph and vector"},
};

}  // namespace

std::span<const ImageFormat> imageFormats() noexcept { return formats; }

std::span<const FormatFamily> formatFamilies() noexcept { return families; }

// Despite its name, this also accepts whatever isRecording does.
bool isMovie(ByteView head) noexcept { return !movieFormat(head).empty() || isRecording(head); }

// On a match, returns a pointer into the static table, valid for the whole run, and leaves refusal
// untouched. Otherwise returns null with refusal set. Building the message can throw, which
// dispatch catches.
const ImageFormat* recogniseFormat(ByteView input, Error& refusal) {
    for (const ImageFormat& format : formats)
        if (format.recognise(input)) return &format;
    // A packed HEIF file is recognised only to be refused by name.
    if (bmffFamily(input) == BMFFFamily::Packed)
        refusal = Error::Detail(ErrUnsupportedImage, "packed HEIF file (brand mif3)");
    else if (std::string_view raw = tiffBasedRawName(input); !raw.empty())
        refusal = Error::Detail(ErrUnsupportedImage, "proprietary camera raw file (" + std::string(raw) +
                                                         "): its maker notes hold what decoding needs");
    else
        refusal = Error::Detail(ErrUnsupportedImage, "magic bytes not recognized");
    return nullptr;
}

}  // namespace quorlix
