// The findings of each format: the walks of cleaning and inspection hand
// every metadata container to the readers (readers.hpp), with the kind of
// container and which cleaning removes it. A walk that meets damage keeps
// what it read before and says so in a note.
#ifdef QUORLIX_PORTABLE
#include "../portable/inflate.hpp"
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "core/bytes.hpp"
#include "formats/audio/audio.hpp"
#include "formats/documents/office.hpp"
#include "formats/documents/pdf.hpp"
#include "formats/images/gif.hpp"
#include "formats/images/heif.hpp"
#include "formats/images/jpeg.hpp"
#include "formats/images/jxl.hpp"
#include "formats/images/png.hpp"
#include "formats/images/tiff.hpp"
#include "formats/movies/box.hpp"
#include "formats/movies/video.hpp"
#include "formats/images/webp.hpp"
#include "engine/internal.hpp"
#include "metadata/metadata.hpp"
#include "engine/policy.hpp"
#include "readers.hpp"

namespace quorlix {

// The switch has no default label, so a compiler that checks enum switches can point at a category
// added without a name. The return after it answers a value outside the enumerators with the
// plainest category. The views point at string literals and so stay valid for the whole program.
std::string_view categoryName(FindingCategory category) noexcept {
    switch (category) {
        case FindingCategory::Location: return "location";
        case FindingCategory::Device: return "device";
        case FindingCategory::People: return "people";
        case FindingCategory::Time: return "time";
        case FindingCategory::Software: return "software";
        case FindingCategory::HiddenPicture: return "hidden picture";
        case FindingCategory::Text: return "text";
    }
    return "text";
}

// Same shape as categoryName. A value outside the enumerators reads as "nothing", which promises
// the user no removal at all.
std::string_view removedByName(RemovedBy removedBy) noexcept {
    switch (removedBy) {
        case RemovedBy::DefaultCleaning: return "default";
        case RemovedBy::Thorough: return "thorough";
        case RemovedBy::Nothing: return "nothing";
    }
    return "nothing";
}

namespace findings {
namespace {

using Category = FindingCategory;

// Compressed text is inflated up to this many bytes per chunk, and this many
// per file, so that a file of many small bombs costs little too.
constexpr std::size_t InflateLimit = std::size_t{1} << 20;
// At 16 MiB against 1 MiB per chunk, sixteen chunks that each inflate to the full limit use up a
// file's whole allowance, and compressed text after them is not inflated.
constexpr std::size_t InflateBudget = std::size_t{16} << 20;

// Which cleaning removes a container of `kind`, by the policies of cleaning.
class Removal {
public:
    // Two policies are built for the same format, one from empty options and one from thorough
    // options, so that where() can ask both about a container. c2paFound is fixed here and is part
    // of each question, so a caller has to look for a C2PA store before it builds a Removal.
    Removal(PolicyFormat format, bool c2paFound)
        : defaults_(format, {}), thorough_(format, thoroughOptions()), c2paFound_(c2paFound) {}

    // The default policy is asked first, so a container that both cleanings drop is credited to
    // the default one, the weaker cleaning that is enough. "Thorough" therefore means that default
    // cleaning leaves the container in, and "nothing" that both do.
    Where where(ContainerKind kind) const {
        RemovedBy by = defaults_.drops(kind, c2paFound_)    ? RemovedBy::DefaultCleaning
                       : thorough_.drops(kind, c2paFound_) ? RemovedBy::Thorough
                                                           : RemovedBy::Nothing;
        return {kindName(kind), by};
    }

private:
    // Static because it runs inside the constructor's initialiser list, while the object is still
    // being built.
    static CleanOptions thoroughOptions() {
        CleanOptions o;
        o.Thorough = true;
        return o;
    }
    Policy defaults_, thorough_;
    bool c2paFound_;
};

// A walk that failed: the context's reason ends the call; damage is a note.
void walkStopped(const Context& ctx, const Error& err, FindingList& list, Error& fatal) {
    // The context is asked before the error is treated as damage, because a cancelled or expired
    // call makes a walk fail too. In that case fatal is set and the caller returns it, which
    // discards the findings. For real damage fatal stays empty, so the call succeeds with what was
    // read so far.
    if (Error done = ctx.err()) {
        fatal = done;
        return;
    }
    list.note("the file is damaged (" + err.message() + "); the findings before the damage are shown");
}

// The text is a view of the same bytes, not a copy, and may hold NUL bytes or invalid text. It
// must not outlive the bytes it was made from.
std::string_view textOf(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Bytes without the prefix come back whole, so callers can pass data from writers that add the
// identifier and from writers that leave it out.
ByteView afterPrefix(ByteView b, std::string_view prefix) {
    return hasPrefix(b, prefix) ? b.subspan(prefix.size()) : b;
}

// ---- JPEG -----------------------------------------------------------------------------------

void jpegThumbnail(FindingList& list, const JPEGMarker& m, const Where& where) {
    // Both stay zero when the picture's size can't be read. The thumbnail is reported all the
    // same, since its presence matters more than its size.
    std::uint32_t width = 0, height = 0;
    // The check for 8 bytes covers the extension code at index 5 and the two size bytes at 6 and
    // 7. The embedded stream of extension 0x10 starts right after the code, at index 6.
    if (hasPrefix(m.payload, std::string_view("JFXX\0", 5)) && m.payload.size() >= 8) {
        // Extension 0x10: a JPEG stream; 0x11 and 0x13: width and height first.
        if (m.payload[5] == 0x10)
            jpegPictureSize(m.payload.subspan(6), width, height);
        else
            width = m.payload[6], height = m.payload[7];
        list.add(Category::HiddenPicture, "thumbnail", "Thumbnail, may show the uncropped original",
                 sizeText(width, height), where);
    } else if (hasPrefix(m.payload, "FPXR")) {
        list.add(Category::HiddenPicture, "flashpix", "FlashPix data, may hold a preview", "present", where);
    }
}

// The JPEG streams that follow the image, found by their start and the frame
// header they begin with.
void secondPictures(FindingList& list, ByteView rest, const Where& where) {
    // Counts the pictures reported, while MaxTries below also counts starts that turn out not to
    // be pictures. Either bound ends the search.
    constexpr std::size_t MaxPictures = 8;
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    constexpr std::size_t MaxTries = 64;  // each try may walk far: a bound keeps the whole linear
    std::size_t found = 0, tries = 0;
    // The search resumes three bytes after each hit, whether or not it was a picture, so it moves
    // forward on every turn. A picture nested inside another, such as a thumbnail in a preview's
    // EXIF, can be found as one of its own.
    for (std::size_t at = 0; found < MaxPictures && tries++ < MaxTries &&
                             (at = text.find("\xFF\xD8\xFF", at)) != std::string_view::npos;
         at += 3) {
        std::uint32_t width = 0, height = 0;
        // The three start bytes can turn up by chance in other data, so a hit counts as a picture
        // once a size can be read from it.
        if (!jpegPictureSize(rest.subspan(at), width, height)) continue;
        ++found;
        list.add(Category::HiddenPicture, "second-image", "Another picture after the image, may show the original",
                 sizeText(width, height), where);
    }
}

// The FFF data of a FLIR thermal photo, gathered from its APP1 segments:
// "FLIR\0", a byte, the chunk's number and the number of the last chunk,
// then the data. The chunks are joined in their numbers' order once all are
// there.
class FLIRChunks {
public:
    // Segments may arrive in any order: each one's data goes to the slot of its own number. Once
    // the set is marked broken, later segments are ignored, and a payload without the full 8-byte
    // header is skipped and leaves the set as it was.
    void add(ByteView payload) {
        if (broken_ || payload.size() < 8) return;
        // The header gives the number of the last chunk, not the count, and numbering starts at 0.
        // A last number of 2 therefore means 3 chunks, numbered 0 to 2. The sum is made in size_t,
        // so a last number of 255 gives 256 and does not wrap to 0.
        const std::size_t total = std::size_t{payload[7]} + 1, number = payload[6];
        // The first segment decides how many slots there are, and each later one has to agree with
        // it.
        if (chunks_.empty()) chunks_.resize(total);
        // A differing total, or a number past the last slot, means the segments do not belong to
        // one set. The number check also keeps the index into chunks_ in range.
        if (total != chunks_.size() || number >= total) {
            broken_ = true;
            return;
        }
        appendRange(chunks_[number], payload, 8, payload.size() - 8);
        ++seen_;
    }
    // The joined data, or nothing while chunks are missing.
    std::optional<Bytes> joined() const {
        // An empty set is turned away as well as an incomplete one; without that test, zero seen
        // out of zero slots would pass as complete and give empty data.
        if (broken_ || chunks_.empty() || seen_ < chunks_.size()) return std::nullopt;
        Bytes out;
        for (const Bytes& c : chunks_) out.insert(out.end(), c.begin(), c.end());
        return out;
    }
    // Tells a file without thermal segments from one whose segments could not be joined, so that
    // the note about incomplete data appears just for the second. A broken set counts as present.
    bool any() const { return !chunks_.empty() || broken_; }

private:
    std::vector<Bytes> chunks_;
    std::size_t seen_ = 0;
    bool broken_ = false;
};

// Walks the segments up to the start of the scan, hands each metadata segment to its reader, then
// searches what follows the end of the image for more pictures. Thermal chunks and the C2PA store
// may span several segments, so they are reported after the loop. A break on damage still reaches
// that part; the returned error is set only when the context ended the call.
Error jpegFindings(const Context& ctx, ByteView input, FindingList& list) {
    // Fetched before the walk because the removal policies need to know whether a store exists.
    // The C2PA segments met in the loop fall to the default case, which keeps the store from being
    // listed once per segment.
    Bytes store = c2paManifestStore(ctx, "jpeg", input);
    const Removal removal(PolicyFormat::JPEG, !store.empty());
    Error fatal;
    FLIRChunks flir;
    for (std::size_t pos = JPEGFirstMarker;;) {
        JPEGMarker m;
        if (Error err = jpegNextMarker(ctx, input, pos, m)) {
            walkStopped(ctx, err, list, fatal);
            break;
        }
        // Input that stops between markers without an end marker is treated like a normal end and
        // adds no damage note.
        if (m.kind == JPEGMarkerKind::EndOfInput || m.kind == JPEGMarkerKind::EOI) break;
        // Must come before the continue below: a marker without a payload would otherwise be read
        // again for ever.
        pos = m.end;
        if (m.kind != JPEGMarkerKind::Segment) continue;
        // After this header come the compressed picture data, which the marker reader is not used
        // for. jpegScan goes through them to the end of the image, and the walk stops here in each
        // case.
        if (m.code == JPEGMarkerSOS) {
            JPEGScan scan = jpegScan(input, m.end);
            if (scan.error) {
                walkStopped(ctx, scan.error, list, fatal);
                break;
            }
            // Pictures after the end (a multi-picture file's previews, a copy
            // of the original) go with the trailing data.
            secondPictures(list, input.subspan(scan.eoi + 2), removal.where(ContainerKind::TrailingData));
            break;
        }
        // One classification picks both the reader and the removal shown to the user, so the two
        // can't disagree about what the segment is.
        const ContainerKind kind = jpegKind(m);
        const Where where = removal.where(kind);
        switch (kind) {
            case ContainerKind::EXIF: readEXIF(list, jpegEXIFData(m.payload), where); break;
            case ContainerKind::XMP: readXMP(list, jpegXMPPacket(m.payload), where); break;
            // The whole payload is passed on, identifier included, unlike EXIF and XMP, whose
            // headers are taken off first.
            case ContainerKind::IPTC: readPhotoshop(list, m.payload, where); break;
            case ContainerKind::Comment: list.add(Category::Text, "comment", "Comment", std::string(textOf(m.payload)), where); break;
            case ContainerKind::Thumbnail: jpegThumbnail(list, m, where); break;
            case ContainerKind::Vendor:
                // Other vendor segments are passed over without a finding. The FLIR ones are just
                // collected here, as a single chunk can't be read alone.
                if (m.code == JPEGMarkerAPP1 && hasPrefix(m.payload, std::string_view("FLIR\0", 5))) flir.add(m.payload);
                break;
            // In a JFIF header, indexes 12 and 13 hold the thumbnail's width and height, after the
            // identifier (5 bytes), version (2), density unit (1) and densities (4). A zero in
            // either means there is no picture. The finding names its own container and removal in
            // place of `where`, which describes the colour header as a whole.
            case ContainerKind::Colour:
                // A JFIF header may carry a small picture of its own; thorough
                // cleaning keeps the header without it.
                if (m.code == JPEGMarkerAPP0 && m.payload.size() >= 14 && m.payload[12] != 0 && m.payload[13] != 0)
                    list.add(Category::HiddenPicture, "thumbnail", "Thumbnail, may show the uncropped original",
                             sizeText(m.payload[12], m.payload[13]), {kindName(ContainerKind::Thumbnail), RemovedBy::Thorough});
                break;
            default: break;
        }
    }
    // Joined here because the last chunk needed may sit in any segment. The two branches are
    // exclusive: complete data are read, incomplete data lead to a note, and a file without them
    // gets neither.
    if (std::optional<Bytes> fff = flir.joined())
        readFLIR(list, *fff, removal.where(ContainerKind::Vendor));
    else if (flir.any())
        list.note("FLIR: the thermal data's segments are incomplete and were not read");
    if (!store.empty()) readC2PAStore(list, store, removal.where(ContainerKind::C2PA));
    return fatal;
}

// ---- PNG ------------------------------------------------------------------------------------

// zlib data inflated, up to InflateLimit bytes and what is left of
// `budget`; what inflated before an error.
std::string inflated(ByteView data, std::size_t& budget) {
    std::string out;
    // The smaller bound wins: with 300,000 bytes of budget left, this chunk may give 300,000 bytes
    // although the limit per chunk is 1,048,576.
    const std::size_t limit = std::min(InflateLimit, budget);
    // A spent budget gives empty text without starting the inflater, so the remaining compressed
    // chunks cost next to nothing.
    if (limit == 0) return out;
#ifdef QUORLIX_PORTABLE
    portable::zlibInflate(data.data(), data.size(), limit, out);
#else
    // The zeroed struct matters: inflateInit reads the allocator and input fields, and null
    // allocators select zlib's own.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    // The cast is there because zlib declares the input pointer without const by default; inflate
    // reads through it and does not write.
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
    char buffer[16384];
    // Runs until the stream ends, an error shows or the limit is reached. The size is tested
    // between buffers, so the output can pass the limit by less than one buffer: with a limit of
    // 20,000 it stops at 32,768 after two full ones.
    for (int ret = Z_OK; ret == Z_OK && out.size() < limit;) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        ret = inflate(&z, Z_NO_FLUSH);
        // Appended before the return code is looked at, so bytes produced in the same call as an
        // error are kept.
        out.append(buffer, sizeof buffer - z.avail_out);
        // A call that wrote nothing has run out of input, so going on would bring no more text.
        // This is how a stream cut short ends.
        if (z.avail_out == sizeof buffer) break;
    }
    inflateEnd(&z);
#endif
    // Trims the overshoot of the last buffer. It has to come before the subtraction below:
    // out.size() is then at most the budget, and the unsigned budget can't wrap round.
    if (out.size() > limit) out.resize(limit);
    budget -= out.size();
    return out;
}

// ImageMagick's raw profiles: "\n<name>\n<length>\n<hex digits>".
Bytes rawProfile(std::string_view text) {
    Bytes out;
    std::size_t at = 0;
    // Leaves `at` just after the third newline. In "\nexif\n  4\n4d4d002a" that is the first "4"
    // of the digits. The stated length is skipped and not used; the digits themselves decide how
    // much is read. Text with fewer than three newlines gives no bytes.
    for (int lines = 0; lines < 3 && at < text.size(); ++at)
        if (text[at] == '\n') ++lines;
    // Holds the first digit of a pair until the second comes; -1 means that no digit is waiting.
    int high = -1;
    for (; at < text.size(); ++at) {
        char c = text[at];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        // Line breaks and other characters between digits are passed over, even in the middle of a
        // pair, so wrapped lines decode like one long line.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            // Two digits make a byte: "4d" gives 4 * 16 + 13 = 77. A single digit left at the end
            // is dropped.
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// One row of the tables that turn a format's own tag names into findings; the PNG, RIFF, movie,
// recording and office tables share it. `keyword` is compared as written, case included, and
// several rows may lead to the same key, which gives equal facts one name across formats. The
// views point at literals, so rows own nothing.
struct Keyword {
    std::string_view keyword;
    Category category;
    std::string_view key, title;
};

// A keyword that is not listed here is still reported by pngText, as plain text with its name in
// front. A new row therefore changes how a text is labelled, not whether it is shown.
constexpr Keyword pngKeywords[] = {
    {"Author", Category::People, "author", "Author"},
    {"Copyright", Category::People, "copyright", "Copyright holder"},
    {"Creation Time", Category::Time, "created", "Created"},
    {"date:create", Category::Time, "created", "Created"},
    {"date:modify", Category::Time, "modified", "Modified"},
    {"Software", Category::Software, "software", "Software"},
    {"Source", Category::Device, "model", "Camera model"},
    {"Title", Category::Text, "title", "Title"},
    {"Description", Category::Text, "description", "Description"},
    {"Comment", Category::Text, "comment", "Comment"},
};

// Takes text that is already inflated and sends it one of three ways: an XMP packet to its reader,
// an ImageMagick profile through the hex decoder to the reader of its type, and the rest to the
// keyword table.
void pngText(FindingList& list, std::string_view keyword, std::string_view text, const Where& where) {
    if (keyword == "XML:com.adobe.xmp") return readXMP(list, text, where);
    if (keyword.starts_with("Raw profile type ")) {
        // 17 is the length of "Raw profile type " with its last space, so "Raw profile type exif"
        // leaves "exif".
        std::string_view type = keyword.substr(17);
        Bytes data = rawProfile(text);
        // Both names can hold EXIF behind its JPEG identifier, which is taken off when present. A
        // profile with nothing left after that is not handed on.
        if (type == "exif" || type == "APP1") {
            ByteView v = afterPrefix(data, EXIFIdentifier);
            if (!v.empty()) readEXIF(list, v, where);
        } else if (type == "iptc" || type == "8bim") {
            readPhotoshop(list, data, where);
        } else if (type == "xmp") {
            readXMP(list, textOf(data), where);
        }
        // Returns for unknown profile types too, which keeps pages of hex digits out of the
        // findings as text.
        return;
    }
    for (const Keyword& k : pngKeywords)
        if (k.keyword == keyword) return list.add(k.category, k.key, k.title, std::string(text), where);
    // Unlisted keywords are shown with their name, as in "Camera: Pinhole", because the title
    // "Text" alone would not say where the value came from.
    list.add(Category::Text, "text", "Text", std::string(keyword) + ": " + std::string(text), where);
}

// Splits a text chunk into keyword and text for pngText. The three chunk types begin alike, with a
// keyword and a NUL, and differ in what stands between that and the text. `budget` belongs to the
// whole file and shrinks with each compressed text.
void pngTextChunk(FindingList& list, const PNGChunk& chunk, ByteView data, const Where& where, std::size_t& budget) {
    auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
    // Without the NUL the keyword's end is unknown, so the chunk is passed over without a note.
    // Past this test, the step over the NUL below stays within the data.
    if (nul == data.end()) return;
    std::string_view keyword = textOf(data.first(static_cast<std::size_t>(nul - data.begin())));
    ByteView rest = data.subspan(keyword.size() + 1);
    if (chunk.is("tEXt")) return pngText(list, keyword, textOf(rest), where);
    if (chunk.is("zTXt")) {
        // The byte skipped is the compression method; the zlib stream starts after it. An empty
        // remainder has no such byte and is left alone.
        if (!rest.empty()) pngText(list, keyword, inflated(rest.subspan(1), budget), where);
        return;
    }
    // iTXt: compression flag and method, language and translated keyword.
    if (rest.size() < 2) return;
    // Any value but zero counts as compressed. The method byte after the flag is skipped unread.
    const bool compressed = rest[0] != 0;
    ByteView tail = rest.subspan(2);
    // Each turn drops one NUL-terminated field, first the language and then the translated
    // keyword. From "de\0Titel\0Strand" the first turn leaves "Titel\0Strand" and the second
    // "Strand". Both fields may be empty but their NULs must be there, or the chunk is given up.
    for (int skip = 0; skip < 2; ++skip) {
        auto end = std::find(tail.begin(), tail.end(), std::uint8_t{0});
        if (end == tail.end()) return;
        tail = tail.subspan(static_cast<std::size_t>(end - tail.begin()) + 1);
    }
    if (compressed)
        pngText(list, keyword, inflated(tail, budget), where);
    else
        pngText(list, keyword, textOf(tail), where);
}

// Walks the chunks up to IEND and handles EXIF, text and time as they come. As for JPEG, the C2PA
// store is fetched first for the policies and reported once at the end, also after damage.
Error pngFindings(const Context& ctx, ByteView input, FindingList& list) {
    Bytes store = c2paManifestStore(ctx, "png", input);
    const Removal removal(PolicyFormat::PNG, !store.empty());
    Error fatal;
    // Declared outside the loop because the chunk reader is given it with every chunk and has to
    // find it as the previous call left it.
    bool ihdrSeen = false;
    std::size_t inflateBudget = InflateBudget;
    for (std::size_t offset = PNGFirstChunk; offset < input.size();) {
        PNGChunk chunk;
        if (Error err = pngNextChunk(ctx, input, offset, ihdrSeen, chunk)) {
            walkStopped(ctx, err, list, fatal);
            break;
        }
        const ContainerKind kind = pngKind(chunk);
        // The data begin after the chunk's 4-byte length and 4-byte type.
        ByteView data = input.subspan(chunk.offset + 8, chunk.length);
        const Where where = removal.where(kind);
        if (kind == ContainerKind::EXIF) readEXIF(list, afterPrefix(data, EXIFIdentifier), where);
        if (kind == ContainerKind::Text) pngTextChunk(list, chunk, data, where, inflateBudget);
        // A time chunk has exactly 7 bytes: a two-byte year, then month, day, hour, minute and
        // second. The bytes 07 E8 02 03 04 05 06 read as 2024-02-03 04:05:06. Another length is
        // passed over, which also keeps the fixed indexes in range.
        if (kind == ContainerKind::Time && data.size() == 7) {
            // Fields are printed as stored, without a range check, so the buffer is sized for the
            // worst case: a year of 65535 and five fields of 255 take 29 characters and the final
            // NUL.
            char when[32];
            std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u UTC", unsigned{*loadU16BE(data, 0)},
                          unsigned{data[2]}, unsigned{data[3]}, unsigned{data[4]}, unsigned{data[5]}, unsigned{data[6]});
            list.add(Category::Time, "modified", "Modified", when, where);
        }
        // Bytes after the end chunk are not chunks; reading on would report them as damage.
        if (chunk.is("IEND")) break;
        offset = chunk.next;
    }
    if (!store.empty()) readC2PAStore(list, store, removal.where(ContainerKind::C2PA));
    return fatal;
}

// ---- WebP ------------------------------------------------------------------------------------

constexpr Keyword riffTexts[] = {
    {"IART", Category::People, "artist", "Artist"},
    {"ICOP", Category::People, "copyright", "Copyright holder"},
    {"ICRD", Category::Time, "created", "Created"},
    {"ISFT", Category::Software, "software", "Software"},
    {"INAM", Category::Text, "title", "Title"},
    {"ICMT", Category::Text, "comment", "Comment"},
    {"IKEY", Category::Text, "keywords", "Keywords"},
    {"ISBJ", Category::Text, "subject", "Subject"},
};

void riffText(FindingList& list, ByteView fourcc, ByteView data, const Where& where) {
    std::string_view text = textOf(data);
    // RIFF texts end in a NUL and may be padded after it, so "Canon\0\0" becomes "Canon". Without
    // a NUL, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    // An id missing from the table gives no finding, unlike PNG keywords, which are shown under a
    // general title.
    for (const Keyword& k : riffTexts)
        if (hasPrefix(fourcc, k.keyword)) return list.add(k.category, k.key, k.title, std::string(text), where);
}

// Walks the RIFF chunks with one reader for each kind. A C2PA store sits in a chunk of its own
// here, so it is read where it is met, and no search for it comes before the walk.
Error webpFindings(const Context& ctx, ByteView input, FindingList& list) {
    const Removal removal(PolicyFormat::WebP, false);
    Error fatal;
    for (std::size_t offset = WebPFirstChunk; offset < input.size();) {
        WebPChunk chunk;
        if (Error err = webpNextChunk(ctx, input, offset, chunk)) {
            walkStopped(ctx, err, list, fatal);
            break;
        }
        // The stated length is cut to what the input still holds: a chunk that states 100 bytes
        // with 60 left gives 60. The subtraction and the load count on the 8-byte chunk header
        // lying inside the input, which webpNextChunk must have made sure of.
        const std::size_t length = std::min<std::size_t>(*loadU32LE(input, chunk.offset + 4), input.size() - chunk.offset - 8);
        ByteView data = input.subspan(chunk.offset + 8, length);
        const ContainerKind kind = webpKind(chunk);
        const Where where = removal.where(kind);
        switch (kind) {
            case ContainerKind::EXIF: readEXIF(list, afterPrefix(data, EXIFIdentifier), where); break;
            case ContainerKind::XMP: readXMP(list, textOf(data), where); break;
            case ContainerKind::C2PA: readC2PAStore(list, data, where); break;
            case ContainerKind::Text:
                // The texts come in two forms: gathered in a LIST chunk of type INFO, or, in the
                // branch below, as a chunk of their own whose id names the text.
                if (chunk.is("LIST") && hasPrefix(data, "INFO")) {
                    // The sub-chunks of an INFO list, each padded to even length.
                    for (std::size_t at = 4; inBounds(data.size(), at, 8);) {
                        // A sub-chunk is a 4-byte id, a 4-byte length and the text. The loop
                        // starts at 4 to step over "INFO", and its condition has already checked
                        // that these 8 bytes exist.
                        std::size_t n = *loadU32LE(data, at + 4);
                        // A text that runs past the list ends the reading of this list; the texts
                        // before it stay, and the outer walk goes on with the next chunk.
                        if (!inBounds(data.size(), at + 8, n)) break;
                        riffText(list, data.subspan(at, 4), data.subspan(at + 8, n), where);
                        // The padding byte is not part of the stated length: a text of 5 bytes
                        // takes 8 + 5 + 1 = 14, one of 6 also takes 14. Without the last term,
                        // each odd text would put the ids after it out of step.
                        at += 8 + n + (n & 1);
                    }
                } else {
                    riffText(list, chunk.fourcc, data, where);
                }
                break;
            default: break;
        }
        offset += chunk.size;
    }
    return fatal;
}

// ---- HEIF/AVIF and GIF -----------------------------------------------------------------------

Error heifFindings(const Context& ctx, ByteView input, FindingList& list) {
    // This reader gathers everything in one call, so the function has no walk of its own: it fails
    // as a whole or lists what was gathered.
    HEIFMetadata meta;
    if (Error err = readHEIFMetadata(ctx, input, meta)) {
        // An ended context and an unsupported image are refusals and go back to the caller as
        // errors. Other failures become a note on an otherwise empty but successful result, so a
        // damaged file still gets an answer.
        if (ctx.err() || err.is(ErrUnsupportedImage)) return err;
        list.note("the file is damaged (" + err.message() + "); its metadata could not be read");
        return Error();
    }
    for (const Bytes& tiff : meta.exif) readEXIF(list, tiff, {kindName(ContainerKind::EXIF), RemovedBy::DefaultCleaning});
    for (const std::string& xmp : meta.xmp) readXMP(list, xmp, {kindName(ContainerKind::XMP), RemovedBy::DefaultCleaning});
    // Thumbnails are pictures and not metadata items, and it takes thorough cleaning to remove
    // them; the other kinds here go by default.
    for (auto [width, height] : meta.thumbnails)
        list.add(Category::HiddenPicture, "thumbnail", "Thumbnail, may show the uncropped original", sizeText(width, height),
                 {kindName(ContainerKind::Thumbnail), RemovedBy::Thorough});
    for (const Bytes& store : meta.c2pa) readC2PAStore(list, store, {kindName(ContainerKind::C2PA), RemovedBy::DefaultCleaning});
    return Error();
}

Error gifFindings(const Context& ctx, ByteView input, FindingList& list) {
    GIFMetadata meta;
    Error fatal;
    // There is no return here, unlike in the HEIF reader: what reached `meta` before the damage is
    // still listed below, as the note says. If the context ended the call, fatal goes back at the
    // end and the findings are dropped by the caller.
    if (Error err = readGIFMetadata(ctx, input, meta)) walkStopped(ctx, err, list, fatal);
    const Where byDefault{kindName(ContainerKind::Comment), RemovedBy::DefaultCleaning};
    for (const std::string& c : meta.comments) list.add(Category::Text, "comment", "Comment", c, byDefault);
    // This text is drawn as part of the picture, so it is left to thorough cleaning, while
    // comments go by default.
    for (const std::string& t : meta.plainTexts)
        list.add(Category::Text, "plain-text", "Text drawn over the picture", t, {kindName(ContainerKind::Text), RemovedBy::Thorough});
    for (const std::string& xmp : meta.xmp) readXMP(list, xmp, {kindName(ContainerKind::XMP), RemovedBy::DefaultCleaning});
    for (const Bytes& store : meta.c2pa) readC2PAStore(list, store, {kindName(ContainerKind::C2PA), RemovedBy::DefaultCleaning});
    return fatal;
}

// ---- JPEG XL ---------------------------------------------------------------------------------

Error jxlFindings(const Context& ctx, ByteView input, FindingList& list) {
    JXLMetadata meta;
    // The same split as for HEIF: refusals are returned, damage becomes a note and nothing is
    // listed.
    if (Error err = readJXLMetadata(ctx, input, meta)) {
        if (ctx.err() || err.is(ErrUnsupportedImage)) return err;
        list.note("the file is damaged (" + err.message() + "); its metadata could not be read");
        return Error();
    }
    // Cleaning leaves out every metadata box, compressed or not.
    const Where exif{kindName(ContainerKind::EXIF), RemovedBy::DefaultCleaning};
    const Where xmp{kindName(ContainerKind::XMP), RemovedBy::DefaultCleaning};
    for (const Bytes& tiff : meta.exif) readEXIF(list, tiff, exif);
    for (const std::string& packet : meta.xmp) readXMP(list, packet, xmp);
    for (const Bytes& store : meta.c2pa) readC2PAStore(list, store, {kindName(ContainerKind::C2PA), RemovedBy::DefaultCleaning});
    // Just the size is reported. The data are not unpacked here, so the title says what they may
    // hold, not what they do hold.
    if (meta.reconstructionBytes != 0)
        list.add(Category::HiddenPicture, "jpeg-reconstruction",
                 "Data to rebuild the original JPEG: may hold its comments, thumbnails, IPTC and C2PA",
                 std::to_string(meta.reconstructionBytes) + " bytes", {"JPEG reconstruction", RemovedBy::DefaultCleaning});
    // Tells the user that the list may be incomplete, since these boxes were counted but not
    // opened.
    if (meta.compressedNotRead != 0)
        list.note(std::to_string(meta.compressedNotRead) +
                  (meta.compressedNotRead == 1 ? " compressed metadata box" : " compressed metadata boxes") +
                  " (EXIF or XMP): compressed, not read; cleaning removes them");
    if (meta.compressedDamaged != 0)
        list.note("a compressed metadata box is damaged or too large; what it held before that was read");
    return Error();
}

// ---- movies ---------------------------------------------------------------------------------

constexpr Keyword movieTexts[] = {
    {"com.apple.quicktime.location.name", Category::Location, "sublocation", "Place"},
    {"com.apple.quicktime.make", Category::Device, "make", "Camera make"},
    {"com.apple.quicktime.model", Category::Device, "model", "Camera model"},
    {"com.apple.quicktime.content.identifier", Category::Device, "unique-id", "Unique ID"},
    {"com.android.manufacturer", Category::Device, "make", "Camera make"},
    {"com.android.model", Category::Device, "model", "Camera model"},
    {"\xA9" "mak", Category::Device, "make", "Camera make"},
    {"\xA9" "mod", Category::Device, "model", "Camera model"},
    {"GoPro CASN", Category::Device, "body-serial", "Camera serial number"},
    {"GoPro CAME", Category::Device, "body-serial", "Camera serial number (hashed)"},
    {"GoPro LENS", Category::Device, "lens-serial", "Lens serial number"},
    {"GoPro MINF", Category::Device, "model", "Camera model"},
    {"GoPro MUID", Category::Device, "unique-id", "Unique ID"},
    {"Samsung mdln", Category::Device, "model", "Camera model"},
    {"Samsung smta", Category::Device, "maker-data", "The phone maker's own data (Samsung)"},
    {"com.apple.quicktime.author", Category::People, "author", "Author"},
    {"com.apple.quicktime.artist", Category::People, "artist", "Artist"},
    {"com.apple.quicktime.copyright", Category::People, "copyright", "Copyright holder"},
    {"\xA9" "ART", Category::People, "artist", "Artist"},
    {"\xA9" "aut", Category::People, "author", "Author"},
    {"\xA9" "cpy", Category::People, "copyright", "Copyright holder"},
    {"auth", Category::People, "author", "Author"},
    {"cprt", Category::People, "copyright", "Copyright holder"},
    {"com.apple.quicktime.creationdate", Category::Time, "created", "Created"},
    {"\xA9" "day", Category::Time, "created", "Created"},
    {"com.apple.quicktime.software", Category::Software, "software", "Software"},
    {"com.android.version", Category::Software, "software", "Software"},
    {"\xA9" "swr", Category::Software, "software", "Software"},
    {"\xA9" "too", Category::Software, "software", "Software"},
    {"GoPro FIRM", Category::Software, "firmware", "Camera firmware"},
    {"com.apple.quicktime.title", Category::Text, "title", "Title"},
    {"com.apple.quicktime.description", Category::Text, "description", "Description"},
    {"com.apple.quicktime.comment", Category::Text, "comment", "Comment"},
    {"com.apple.quicktime.keywords", Category::Text, "keywords", "Keywords"},
    {"\xA9" "nam", Category::Text, "title", "Title"},
    {"\xA9" "cmt", Category::Text, "comment", "Comment"},
    {"\xA9" "des", Category::Text, "description", "Description"},
    {"\xA9" "inf", Category::Text, "description", "Description"},
    {"titl", Category::Text, "title", "Title"},
    {"dscp", Category::Text, "description", "Description"},
    {"tsrp", Category::Text, "transcript", "Transcript of the recording"},
    {"apID", Category::People, "account", "Store account"},
    {"purd", Category::Time, "purchased", "Purchase date"},
};

// Sample entries of timed metadata that carry positions for certain.
bool positionTrack(std::uint32_t sampleEntry) {
    // The exact codes separate tracks known to hold positions from other timed metadata, which
    // movieFindings reports with a weaker title.
    return sampleEntry == fourCC("gpmd") || sampleEntry == fourCC("camm");
}

// Lists what readMovieMetadata gathered: positions first, then texts, header times, embedded EXIF,
// XMP and C2PA, and the tracks last. Most items carry a fixed removal, but each track brings its
// own, because what happens to it depends on the track.
Error movieFindings(const Context& ctx, ByteView input, FindingList& list) {
    MovieMetadata meta;
    if (Error err = readMovieMetadata(ctx, input, meta)) {
        if (ctx.err() || err.is(ErrUnsupportedImage)) return err;
        list.note("the file is damaged (" + err.message() + "); its metadata could not be read");
        return Error();
    }
    // The default cleaning blanks every user data, meta, XMP and C2PA box
    // and zeroes the header times.
    const Where metadata{"movie metadata", RemovedBy::DefaultCleaning};
    for (const MovieMetadata::Position& p : meta.positions) {
        list.add(Category::Location, "gps-position", "GPS position", {degreesText(p.latitude), degreesText(p.longitude)},
                 metadata);
        // Altitude is optional, and infinity or not-a-number would print as a word instead of a
        // height. The position itself has been listed by then and does not depend on it.
        if (p.altitude && std::isfinite(*p.altitude)) {
            char metres[48];
            // One decimal is kept, so 35.27 reads "35.3 m". snprintf cuts a very large number to
            // fit the buffer and does not overrun it.
            std::snprintf(metres, sizeof metres, "%.1f m", *p.altitude);
            list.add(Category::Location, "gps-altitude", "GPS altitude", metres, metadata);
        }
    }
    // Positions that could not be split into coordinates are still shown, as written, because even
    // unparsed text can give a place away.
    for (const std::string& raw : meta.unreadPositions)
        list.add(Category::Location, "location", "Location (as written)", raw, metadata);
    for (const MovieMetadata::Text& t : meta.texts)
        for (const Keyword& k : movieTexts)
            if (k.keyword == t.key) {
                // The first matching row wins and ends the search. A text whose key has no row
                // gives no finding.
                list.add(k.category, k.key, k.title, t.value, metadata);
                break;
            }
    // An empty string stands for a header without a time, so no finding with an empty value is
    // made.
    if (!meta.created.empty())
        list.add(Category::Time, "movie-created", "Movie created", meta.created, {"movie header", RemovedBy::DefaultCleaning});
    if (!meta.modified.empty())
        list.add(Category::Time, "movie-modified", "Movie modified", meta.modified, {"movie header", RemovedBy::DefaultCleaning});
    for (const Bytes& tiff : meta.exif) readEXIF(list, tiff, {kindName(ContainerKind::EXIF), RemovedBy::DefaultCleaning});
    for (const std::string& xmp : meta.xmp) readXMP(list, xmp, {kindName(ContainerKind::XMP), RemovedBy::DefaultCleaning});
    for (const Bytes& store : meta.c2pa) readC2PAStore(list, store, {kindName(ContainerKind::C2PA), RemovedBy::DefaultCleaning});
    for (const MovieMetadata::Track& t : meta.tracks) {
        // The default flag is tested first, so a track marked with both flags is credited to
        // default cleaning.
        const RemovedBy by = t.removedByDefault    ? RemovedBy::DefaultCleaning
                             : t.removedByThorough ? RemovedBy::Thorough
                                                   : RemovedBy::Nothing;
        if (!t.timedMetadata) {
            // For a text track, removal by default is what marks it as holding GPS positions, and
            // it is titled so. The others may be ordinary captions and get the more careful title
            // and the Text category.
            if (t.removedByDefault)
                list.add(Category::Location, "position-track", "Text track of GPS positions", t.name, {"text track", by});
            else
                list.add(Category::Text, "text-track", "Text track, may hold positions or captions", t.name,
                         {"text track", by});
            continue;
        }
        const Where where{"timed metadata track", by};
        // Both branches use the Location category, because unknown timed metadata may hold
        // positions too; key and title show how sure the finding is.
        if (positionTrack(t.sampleEntry))
            list.add(Category::Location, "position-track", "Track of GPS positions and motion over time", t.name, where);
        else
            list.add(Category::Location, "metadata-track", "Track of timed metadata, may hold positions", t.name, where);
    }
    return Error();
}

// ---- recordings ---------------------------------------------------------------------------

// Tag names as the recording walkers give them: ID3v2 frames, Vorbis
// comment fields (upper case), RIFF INFO ids, broadcast and production
// chunk fields, AIFF text chunks, APE items and ID3v1 fields.
constexpr Keyword audioTexts[] = {
    {"LOCATION", Category::Location, "location", "Recording place"},
    {"TXXX:LOCATION", Category::Location, "location", "Recording place"},
    {"APE Location", Category::Location, "location", "Recording place"},
    {"iXML LOCATION_NAME", Category::Location, "location", "Recording place"},
    {"iXML LOCATION_ADDRESS", Category::Location, "location", "Recording place"},
    {"iXML LOCATION_GPS", Category::Location, "location", "Recording position"},
    {"bext OriginatorReference", Category::Device, "recorder-reference", "Recorder reference, may hold its serial number"},
    {"TPE1", Category::People, "artist", "Artist"},
    {"TPE2", Category::People, "artist", "Artist"},
    {"TPE3", Category::People, "artist", "Artist"},
    {"TPE4", Category::People, "artist", "Artist"},
    {"TCOM", Category::People, "composer", "Composer"},
    {"TEXT", Category::People, "author", "Author"},
    {"TOLY", Category::People, "author", "Author"},
    {"TOPE", Category::People, "artist", "Artist"},
    {"TCOP", Category::People, "copyright", "Copyright holder"},
    {"TPUB", Category::People, "publisher", "Publisher"},
    {"TOWN", Category::People, "owner", "Owner"},
    {"ARTIST", Category::People, "artist", "Artist"},
    {"ALBUMARTIST", Category::People, "artist", "Artist"},
    {"PERFORMER", Category::People, "artist", "Artist"},
    {"COMPOSER", Category::People, "composer", "Composer"},
    {"LYRICIST", Category::People, "author", "Author"},
    {"CONDUCTOR", Category::People, "artist", "Artist"},
    {"COPYRIGHT", Category::People, "copyright", "Copyright holder"},
    {"CONTACT", Category::People, "contact", "Contact"},
    {"ORGANIZATION", Category::People, "organization", "Organisation"},
    {"ENCODED-BY", Category::People, "encoded-by", "Encoded by"},
    {"ENCODEDBY", Category::People, "encoded-by", "Encoded by"},
    {"INFO IART", Category::People, "artist", "Artist"},
    {"INFO IENG", Category::People, "engineer", "Engineer"},
    {"INFO ITCH", Category::People, "technician", "Technician"},
    {"INFO ICMS", Category::People, "commissioned", "Commissioned by"},
    {"INFO ICOP", Category::People, "copyright", "Copyright holder"},
    {"bext Originator", Category::People, "originator", "Originator"},
    {"cart Artist", Category::People, "artist", "Artist"},
    {"cart ClientID", Category::People, "client", "Client"},
    {"iXML USER", Category::People, "user", "User"},
    {"AUTH", Category::People, "author", "Author"},
    {"(c) ", Category::People, "copyright", "Copyright holder"},
    {"APE Artist", Category::People, "artist", "Artist"},
    {"APE Composer", Category::People, "composer", "Composer"},
    {"APE Copyright", Category::People, "copyright", "Copyright holder"},
    {"ID3v1 artist", Category::People, "artist", "Artist"},
    {"Lyrics3 AUT", Category::People, "author", "Author"},
    {"Lyrics3 EAR", Category::People, "artist", "Artist"},
    {"TDRC", Category::Time, "recorded", "Recorded"},
    {"TYER", Category::Time, "recorded", "Recorded"},
    {"TDAT", Category::Time, "recorded", "Recorded"},
    {"TIME", Category::Time, "recorded", "Recorded"},
    {"TRDA", Category::Time, "recorded", "Recorded"},
    {"TDOR", Category::Time, "recorded", "Recorded"},
    {"TORY", Category::Time, "recorded", "Recorded"},
    {"TDEN", Category::Time, "encoded", "Encoded"},
    {"TDRL", Category::Time, "released", "Released"},
    {"TDTG", Category::Time, "tagged", "Tagged"},
    {"DATE", Category::Time, "recorded", "Recorded"},
    {"CREATION_TIME", Category::Time, "recorded", "Recorded"},
    {"INFO ICRD", Category::Time, "created", "Created"},
    {"bext OriginationDate", Category::Time, "recorded", "Recorded"},
    {"cart StartDate", Category::Time, "recorded", "Recorded"},
    {"COMT time", Category::Time, "commented", "Commented"},
    {"APE Year", Category::Time, "recorded", "Recorded"},
    {"ID3v1 year", Category::Time, "recorded", "Recorded"},
    {"TSSE", Category::Software, "software", "Software"},
    {"TENC", Category::Software, "software", "Software"},
    {"ENCODER", Category::Software, "software", "Software"},
    {"vendor", Category::Software, "encoder-library", "Encoder library"},
    {"INFO ISFT", Category::Software, "software", "Software"},
    {"bext CodingHistory", Category::Software, "coding-history", "Coding history"},
    {"cart ProducerAppID", Category::Software, "software", "Software"},
    {"APPL", Category::Software, "application-data", "Application data"},
    {"application", Category::Software, "application-data", "Application data"},
    {"USLT", Category::Text, "lyrics", "Lyrics or transcript"},
    {"Lyrics3 LYR", Category::Text, "lyrics", "Lyrics or transcript"},
    {"LYRICS", Category::Text, "lyrics", "Lyrics or transcript"},
    {"TIT2", Category::Text, "title", "Title"},
    {"TITLE", Category::Text, "title", "Title"},
    {"INFO INAM", Category::Text, "title", "Title"},
    {"NAME", Category::Text, "title", "Title"},
    {"cart Title", Category::Text, "title", "Title"},
    {"ID3v1 title", Category::Text, "title", "Title"},
    {"APE Title", Category::Text, "title", "Title"},
    {"Lyrics3 ETT", Category::Text, "title", "Title"},
    {"TALB", Category::Text, "album", "Album"},
    {"ALBUM", Category::Text, "album", "Album"},
    {"ID3v1 album", Category::Text, "album", "Album"},
    {"Lyrics3 EAL", Category::Text, "album", "Album"},
    {"COMM", Category::Text, "comment", "Comment"},
    {"COMMENT", Category::Text, "comment", "Comment"},
    {"DESCRIPTION", Category::Text, "description", "Description"},
    {"INFO ICMT", Category::Text, "comment", "Comment"},
    {"INFO ISBJ", Category::Text, "description", "Description"},
    {"INFO IKEY", Category::Text, "keywords", "Keywords"},
    {"ANNO", Category::Text, "comment", "Comment"},
    {"COMT", Category::Text, "comment", "Comment"},
    {"ID3v1 comment", Category::Text, "comment", "Comment"},
    {"APE Comment", Category::Text, "comment", "Comment"},
    {"bext Description", Category::Text, "description", "Description"},
    {"iXML PROJECT", Category::Text, "project", "Project"},
    {"iXML SCENE", Category::Text, "scene", "Scene"},
    {"iXML TAKE", Category::Text, "take", "Take"},
    {"iXML TAPE", Category::Text, "tape", "Tape"},
    {"iXML NOTE", Category::Text, "comment", "Comment"},
    {"adtl labl", Category::Text, "label", "Cue label"},
    {"adtl note", Category::Text, "comment", "Comment"},
    {"DISP", Category::Text, "title", "Title"},
};

// The kind of container a walker's tag name comes from.
std::string_view audioContainer(std::string_view name, std::string_view format) {
    // Each prefix ends in a space, which keeps a plain tag that merely begins with the same
    // letters from matching: "INFO IART" belongs to the INFO list, "INFORMATION" does not.
    static constexpr std::pair<std::string_view, std::string_view> prefixes[] = {
        {"INFO ", "LIST INFO"}, {"adtl ", "LIST adtl"}, {"bext ", "bext"}, {"iXML ", "iXML"},
        {"cart ", "cart"},      {"APE ", "APEv2"},      {"ID3v1 ", "ID3v1"}, {"Lyrics3 ", "Lyrics3"},
    };
    // substr shortens itself for a name smaller than the prefix, so the comparison simply fails
    // then and needs no length check.
    for (auto [prefix, container] : prefixes)
        if (name.substr(0, prefix.size()) == prefix) return container;
    // Names without a prefix are told apart by the file's format, which the caller must have set
    // by now.
    if (format == "mp3" || format == "wav") return "ID3v2";
    if (format == "aiff") return "AIFF text";
    return "Vorbis comment";
}

// The key of a tag for the table: ID3 comments and lyrics without their
// description; a user text frame by its description when the table knows it.
std::string_view audioKeyword(std::string_view name) {
    // "COMM:holiday" becomes "COMM" and finds its row. "TXXX:LOCATION" passes unchanged, because
    // the table lists it with its description. The result is a view into `name`.
    if (name.substr(0, 5) == "COMM:" || name.substr(0, 5) == "USLT:") return name.substr(0, 4);
    return name;
}

// A picture attached to a recording: its size, and the metadata of a JPEG
// cover (a personal photo carries its own EXIF, GPS position included).
void audioPicture(FindingList& list, const AudioPicture& picture, const Where& where) {
    // Stay zero when the cover is not a JPEG or its size can't be read.
    std::uint32_t width = 0, height = 0;
    // Goes by the first two bytes and not by the stated MIME type, which comes from the tag and
    // may be wrong or empty.
    const bool jpeg = picture.data.size() > 2 && picture.data[0] == 0xFF && picture.data[1] == 0xD8;
    if (jpeg) jpegPictureSize(picture.data, width, height);
    std::string value = picture.mime.empty() ? std::string("picture") : picture.mime;
    // The size in pixels appears for JPEG covers alone: a PNG cover reads "image/png, 20480
    // bytes", and a JPEG has its dimensions between the two.
    value += ", " + (jpeg ? sizeText(width, height) + ", " : std::string()) + std::to_string(picture.data.size()) + " bytes";
    list.add(Category::HiddenPicture, "attached-picture", "Attached picture, may be a personal photo", value, where);
    if (!jpeg) return;
    // What is found inside the cover gets a container name of its own but the cover's removal,
    // since it goes when the cover goes.
    const Where inPicture{"attached picture", where.removedBy};
    const Context ctx = Context::Background();
    for (std::size_t pos = JPEGFirstMarker;;) {
        JPEGMarker m;
        // Damage inside the cover ends this small walk without a note; the cover itself has
        // already been listed.
        if (jpegNextMarker(ctx, picture.data, pos, m)) break;
        // Metadata segments stand before the scan, so the walk can stop there and leave the
        // compressed picture data unread.
        if (m.kind != JPEGMarkerKind::Segment || m.code == JPEGMarkerSOS) break;
        pos = m.end;
        const ContainerKind kind = jpegKind(m);
        // The fixed step over the identifier counts on jpegKind naming a segment EXIF only when it
        // starts with one; the XMP line below counts on the same for its signature.
        if (kind == ContainerKind::EXIF) readEXIF(list, m.payload.subspan(EXIFIdentifier.size()), inPicture);
        if (kind == ContainerKind::XMP) readXMP(list, textOf(m.payload.subspan(XMPSignature.size())), inPicture);
    }
}

// Runs the walker that fits the file's first bytes, then lists its tags, pictures and XMP packets.
// `format` is an output: it is set once the walk has succeeded and gives the result its exact
// format name.
Error audioFindings(const Context& ctx, ByteView input, FindingList& list, std::string& format) {
    AudioWalker walker = audioWalker(input);
    if (walker == nullptr) return Error::Detail(ErrUnsupportedImage, "magic bytes not recognized");
    AudioWalk walk;
    walk.end = input.size();
    if (Error err = walker(ctx, input, {{}, true}, walk)) {
        // Only an ended context is returned here. The walker was chosen by the file's own bytes,
        // so its other failures are taken as damage to a known format.
        if (ctx.err()) return err;
        list.note("the file is damaged (" + err.message() + "); its metadata could not be read");
        return Error();
    }
    // Has to be set before the loop, where audioContainer uses it to name the container of tags
    // without a prefix.
    format = walk.format;
    // The default cleaning removes every tag a walker decodes.
    for (const auto& [name, value] : walk.tags) {
        const Where where{audioContainer(name, format), RemovedBy::DefaultCleaning};
        // The shortened name serves the table lookup alone; an unknown tag is shown below under
        // its full name.
        const std::string_view keyword = audioKeyword(name);
        bool known = false;
        for (const Keyword& k : audioTexts)
            if (k.keyword == keyword) {
                list.add(k.category, k.key, k.title, value, where);
                known = true;
                break;
            }
        // Picture tags are left out because the pictures are listed after this loop with their
        // size and contents.
        if (known || name == "picture" || name == "APIC" || name.substr(0, 5) == "APE C") continue;
        // A tag the table doesn't know is still shown with its name, so that the user sees
        // everything cleaning will take out, even from unusual writers.
        list.add(Category::Text, "tag", "Tag", name + ": " + value, where);
    }
    for (const AudioPicture& picture : walk.pictures)
        audioPicture(list, picture, {"attached picture", RemovedBy::DefaultCleaning});
    for (ByteView xmp : walk.xmpPackets) readXMP(list, textOf(xmp), {kindName(ContainerKind::XMP), RemovedBy::DefaultCleaning});
    return Error();
}

// ---- office documents -----------------------------------------------------------------

// Values as the office walker names them: document properties, people,
// the template and saved-in paths, printers.
constexpr Keyword officeValues[] = {
    {"creator", Category::People, "author", "Author"},
    {"initial-creator", Category::People, "author", "Author"},
    {"lastModifiedBy", Category::People, "last-modified-by", "Last modified by"},
    {"author", Category::People, "comment-author", "Author of a comment or tracked change"},
    {"person", Category::People, "person", "Person named in the document"},
    {"printed-by", Category::People, "printed-by", "Printed by"},
    {"Manager", Category::People, "manager", "Manager"},
    {"Company", Category::People, "company", "Company"},
    {"template", Category::People, "template-path", "Template path, may hold the user's name"},
    {"Template", Category::Text, "template", "Template"},
    {"absPath", Category::People, "saved-path", "Folder the workbook was saved in, may hold the user's name"},
    {"printer", Category::Device, "printer", "Printer"},
    {"created", Category::Time, "created", "Creation date"},
    {"creation-date", Category::Time, "created", "Creation date"},
    {"modified", Category::Time, "modified", "Modification date"},
    {"date", Category::Time, "modified", "Modification date"},
    {"lastPrinted", Category::Time, "printed", "Print date"},
    {"print-date", Category::Time, "printed", "Print date"},
    {"TotalTime", Category::Time, "editing-time", "Total editing time"},
    {"editing-duration", Category::Time, "editing-time", "Total editing time"},
    {"Application", Category::Software, "software", "Software"},
    {"AppVersion", Category::Software, "software-version", "Software version"},
    {"generator", Category::Software, "software", "Software"},
};

// readOffice fills two lists: named values, which are translated here through the table, and
// complete findings from inside the document, which are passed on with their own container and
// removal.
Error officeFindings(const Context& ctx, ByteView input, FindingList& list) {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<Finding> inside;
    if (Error err = readOffice(ctx, input, values, inside)) {
        // The test is the reverse of the other formats: here just malformed input becomes a note,
        // and every other error is returned.
        if (ctx.err() || !err.is(ErrMalformedImage)) return err;
        list.note("the file is damaged (" + err.message() + "); its metadata could not be read");
        return Error();
    }
    const Where where{"document properties", RemovedBy::DefaultCleaning};
    for (const auto& [name, value] : values) {
        // The template names a file; a path to it names the user's folders.
        if (name == "Template" && value.find_first_of("\\/") != std::string::npos) {
            // The same property holds either a plain file name or a path. "Normal.dotm" goes on to
            // the table as Text, while "C:\Users\sam\Letter.dotx" is reported under People because
            // a folder can name its user.
            list.add(Category::People, "template-path", "Template path, may hold the user's name", value, where);
            continue;
        }
        bool known = false;
        for (const Keyword& k : officeValues)
            if (k.keyword == name) {
                list.add(k.category, k.key, k.title, value, where);
                known = true;
                break;
            }
        // An unknown property, such as one the author defined, is shown with its name and not
        // dropped.
        if (!known) list.add(Category::Text, "property", "Property", name + ": " + value, where);
    }
    // The values are moved out, which is fine because `inside` is not used after this loop. Each
    // finding keeps its own container and removal and is not put under "document properties".
    for (Finding& f : inside) list.add(f.Category, f.Key, f.Title, std::move(f.Values), {f.Container, f.RemovedBy});
    return Error();
}

// ---- TIFF and DNG ------------------------------------------------------------------------

Error tiffFindings(const Context& ctx, ByteView input, FindingList& list, std::string& format) {
    TIFFMetadata meta;
    if (Error err = readTIFFMetadata(ctx, input, meta)) {
        if (ctx.err() || err.is(ErrUnsupportedImage)) return err;
        list.note("the file is damaged (" + err.message() + "); its metadata could not be read");
        return Error();
    }
    // Set after the read has succeeded, since `meta.dng` comes from it. walk() then reports "dng"
    // or "tiff" in place of the general name.
    format = meta.dng ? "dng" : "tiff";
    // Cleaning keeps only the tags that draw the picture: every text tag and
    // metadata directory goes.
    if (meta.big)
        list.note("BigTIFF: the text tags and EXIF directories are not read; cleaning removes them");
    else
        readTIFFPages(list, input, meta.order, meta.pages, {kindName(ContainerKind::EXIF), RemovedBy::DefaultCleaning});
    for (ByteView xmp : meta.xmp) readXMP(list, textOf(xmp), {kindName(ContainerKind::XMP), RemovedBy::DefaultCleaning});
    // Shared by both loops below: raw IPTC data and Photoshop resources go through the same reader
    // and are shown as one kind of container.
    const Where iptc{kindName(ContainerKind::IPTC), RemovedBy::DefaultCleaning};
    for (ByteView data : meta.iptc) readPhotoshop(list, data, iptc);
    for (const Bytes& resources : meta.photoshop) readPhotoshop(list, resources, iptc);
    for (ByteView store : meta.jumbf) readC2PAStore(list, store, {kindName(ContainerKind::C2PA), RemovedBy::DefaultCleaning});
    // A preview that thorough cleaning removes is called a thumbnail. One that stays after both
    // cleanings is listed with removal "nothing", so the user learns that it remains in the file.
    for (const TIFFMetadata::Preview& p : meta.previews) {
        if (p.removedByThorough)
            list.add(Category::HiddenPicture, "thumbnail", "Thumbnail, may show the uncropped original",
                     sizeText(p.width, p.height), {kindName(ContainerKind::Thumbnail), RemovedBy::Thorough});
        else
            list.add(Category::HiddenPicture, "preview", "Preview picture, may show the uncropped original",
                     sizeText(p.width, p.height), {"preview", RemovedBy::Nothing});
    }
    return Error();
}

// Picks the findings function for the recognised format and finishes the result. The first tests
// go by name; recordings and office files are then told by their bytes, and `anySize` marks the
// movies. Order matters for those broad tests: an earlier match hides the later ones.
FindingsResult walk(const Context& parent, ByteView input, const ImageFormat& format) {
    auto [ctx, release] = deadlineContext(parent);
    // Releases the deadline on every way out of this function, early returns and exceptions
    // included.
    ContextRelease guard(std::move(release));

    FindingsResult result;
    // The list writes into `result.findings`, so `result` has to be declared first and stay in
    // place while the list is used.
    FindingList list(result.findings);
    const std::string_view name = format.name;
    // Filled by the TIFF and the recording functions, despite its name. It stays empty for the
    // others, and the format's own name is then used.
    std::string tiffFormat;
    Error err;
    if (name == "jpeg") err = jpegFindings(ctx, input, list);
    else if (name == "png") err = pngFindings(ctx, input, list);
    else if (name == "webp") err = webpFindings(ctx, input, list);
    else if (name == "heif") err = heifFindings(ctx, input, list);
    else if (name == "gif") err = gifFindings(ctx, input, list);
    else if (name == "jxl") err = jxlFindings(ctx, input, list);
    else if (name == "tiff") err = tiffFindings(ctx, input, list, tiffFormat);
    else if (audioWalker(input) != nullptr) err = audioFindings(ctx, input, list, tiffFormat);
    else if (!officeFormat(input).empty()) err = officeFindings(ctx, input, list);
    else if (name == "pdf") err = pdfFindings(ctx, input, list);
    else if (format.anySize) err = movieFindings(ctx, input, list);
    else {
        // A format findings do not read yet is still walked, so it is
        // refused exactly as inspection refuses it.
        InfoResult checked = format.info(ctx, input);
        // An error from this check is returned as it is, so a damaged or unsupported file is
        // refused and does not come back with an empty list.
        if (checked.error) return {{}, checked.error};
        list.note("findings are not read from this format yet");
        list.finish();
        result.findings.Format = checked.info.Format;
        return result;
    }
    // An error drops every finding gathered so far. Damage does not come this way: the functions
    // above turn it into a note and return no error.
    if (err) return {{}, err};
    list.finish();
    // The HEIF reader covers AVIF as well, so the brand in the file decides between the two names.
    // Next comes the exact name from the TIFF or recording walk, as "dng" for a TIFF with camera
    // raw data, and last the general one.
    result.findings.Format = name == "heif" && bmffFamily(input) == BMFFFamily::AVIF ? "avif"
                             : !tiffFormat.empty()                                   ? tiffFormat
                                                                                     : std::string(name);
    return result;
}

}  // namespace
}  // namespace findings

// The public entry. It is noexcept, so each exception from the walks has to be turned into an
// error result here; one that escaped would end the program.
FindingsResult FindingsBytes(const Context& ctx, ByteView input) noexcept {
    // Asked first, so a call that is already cancelled does no work and reports the cancellation
    // even for empty input.
    if (Error err = ctx.err()) return {{}, err};
    if (input.empty()) return {{}, malformed("empty input")};
    // Noted here but acted on after the format is known, because formats marked anySize are
    // exempt. Oversized input of an unknown format is answered with the size error and not with
    // `refusal`.
    const bool tooLarge = input.size() > static_cast<std::uint64_t>(MaxInputBytes);
    try {
        Error refusal;
        const ImageFormat* format = recogniseFormat(input, refusal);
        // Movies' walkers read their headers only, so they take any size.
        if (tooLarge && (format == nullptr || !format->anySize)) return {{}, inputTooLarge()};
        if (format != nullptr) return findings::walk(ctx, input, *format);
        // Reached when no format matched; recogniseFormat has put the reason in `refusal`.
        return {{}, refusal};
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the general one: bad_alloc derives from std::exception
        // and would otherwise be reported as an internal error.
        return {{}, outOfMemory()};
    } catch (const std::exception& e) {
        return {{}, internalError(e)};
    }
}

}  // namespace quorlix
