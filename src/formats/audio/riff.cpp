// WAV, RF64 and BW64: each chunk cleaning removes becomes a JUNK chunk of
// the same size, its payload and pad byte zeroed, so that every other chunk
// (fmt, fact, ds64, data, cue, smpl, inst...) keeps its offset. The 64-bit
// sizes of RF64 and BW64 live in ds64, which stays untouched.
#include <string>

#include "core/bytes.hpp"
#include "formats/audio/audio.hpp"
#include "formats/audio/id3.hpp"

namespace quorlix {

namespace {

// The RIFF id, the 32-bit size and the form type "WAVE" take four bytes each, so the first chunk
// header stands at 4 + 4 + 4 = 12.
constexpr std::size_t RIFFFirstChunk = 12;

// typeOf() takes the first entry whose id matches, letter case included, which is why spellings
// such as "JUNK" and "junk" have entries of their own. The third field is the name reported for a
// removed chunk; it is empty for the other roles, whose names the walk does not read. LIST is
// absent because its role depends on its payload.
constexpr ChunkType chunkTypes[] = {
    {"fmt ", ChunkRole::Keep, ""},        {"fact", ChunkRole::Keep, ""},
    {"data", ChunkRole::Keep, ""},        {"ds64", ChunkRole::Keep, ""},
    {"cue ", ChunkRole::Keep, ""},        {"smpl", ChunkRole::Keep, ""},
    {"inst", ChunkRole::Keep, ""},        {"acid", ChunkRole::Keep, ""},
    {"plst", ChunkRole::Keep, ""},        {"chna", ChunkRole::Keep, ""},
    {"PEAK", ChunkRole::Keep, ""},        {"levl", ChunkRole::Keep, ""},
    {"cset", ChunkRole::Keep, ""},        {"slnt", ChunkRole::Keep, ""},
    {"JUNK", ChunkRole::Filler, ""},      {"junk", ChunkRole::Filler, ""},
    {"FLLR", ChunkRole::Filler, ""},      {"PAD ", ChunkRole::Filler, ""},
    {"pad ", ChunkRole::Filler, ""},      {"bext", ChunkRole::Remove, "bext chunk"},
    {"iXML", ChunkRole::Remove, "iXML chunk"}, {"axml", ChunkRole::Remove, "axml chunk"},
    {"aXML", ChunkRole::Remove, "axml chunk"}, {"_PMX", ChunkRole::Remove, "XMP chunk"},
    {"XMP ", ChunkRole::Remove, "XMP chunk"},  {"id3 ", ChunkRole::Remove, "ID3 chunk"},
    {"ID3 ", ChunkRole::Remove, "ID3 chunk"},  {"cart", ChunkRole::Remove, "cart chunk"},
    {"DISP", ChunkRole::Remove, "DISP chunk"}, {"umid", ChunkRole::Remove, "umid chunk"},
    {"mext", ChunkRole::Remove, "mext chunk"},
};

// One chunk as the walk meets it. For a 5-byte payload size is 5 and total is 8 + 5 + 1 = 14, or
// 13 when the file ends before the pad byte.
struct Chunk {
    std::size_t offset = 0;
    std::uint64_t size = 0;  // payload, as the header (or ds64) says
    std::uint64_t total = 0;  // header, payload and pad byte present in the file
    ByteView id;
};

// The payload is needed for LIST alone, whose first four bytes say what the list holds. An id
// found nowhere is Unknown, which the default cleaning leaves in place and the thorough one
// blanks.
ChunkType typeOf(ByteView id, ByteView payload) noexcept {
    if (hasPrefix(id, "LIST")) {
        if (hasPrefix(payload, "INFO")) return {"LIST", ChunkRole::Remove, "LIST INFO chunk"};
        if (hasPrefix(payload, "adtl")) return {"LIST", ChunkRole::Remove, "LIST adtl chunk"};
        if (hasPrefix(payload, "wavl")) return {"LIST", ChunkRole::Keep, ""};
        return {"LIST", ChunkRole::Unknown, ""};
    }
    for (const ChunkType& t : chunkTypes)
        if (hasPrefix(id, t.id)) return t;
    return {"", ChunkRole::Unknown, ""};
}

// Reads a fixed-width text field and tolerates a payload that is too short: the length is clamped,
// and a field that starts past the end is empty. With a payload of 300 bytes, offset 288 and
// length 32 yield the 12 bytes there are.
std::string field(ByteView payload, std::size_t offset, std::size_t length) {
    if (offset >= payload.size()) return {};
    return utf8Text(payload.subspan(offset, std::min(length, payload.size() - offset)));
}

// The text of the first <name> element of an XML document.
std::string xmlElement(std::string_view xml, std::string_view name) {
    // The opening tag is matched literally, so an element written with attributes is not found and
    // gives an empty string.
    const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    const std::size_t start = xml.find(open);
    if (start == std::string_view::npos) return {};
    const std::size_t end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) return {};
    // For "<TAKE>7</TAKE>" start is 0, the opening tag has 6 characters and end is 7, so one
    // character is copied.
    return std::string(xml.substr(start + open.size(), end - start - open.size()));
}

// The sub-chunks of a LIST payload after its 4-byte type.
void decodeList(ByteView payload, AudioWalk& out) {
    const bool info = hasPrefix(payload, "INFO");
    // A sub-chunk needs its eight header bytes within the payload; a shorter rest ends the loop.
    for (std::size_t at = 4; at + 8 <= payload.size();) {
        const std::uint32_t size = *loadU32LE(payload, at + 4);
        // A sub-chunk that claims more than the payload holds ends the decoding, but the tags
        // already taken from the list stay.
        if (!inBounds(payload.size(), at + 8, size)) return;
        const std::string id = latin1Text(payload.subspan(at, 4));
        ByteView data = payload.subspan(at + 8, size);
        if (info)
            out.tag("INFO " + id, utf8Text(data));
        else if ((id == "labl" || id == "note") && size > 4)
            out.tag("adtl " + id, utf8Text(data.subspan(4)));
        // Sub-chunks are padded to an even length: one of size 5 moves the position by 8 + 5 + 1 =
        // 14. The size is widened first, so that the sum is not formed in 32 bits.
        at += 8 + std::size_t{size} + (size & 1);
    }
}

// Turns the text of a removed chunk into tags for the report. It records no edit, so the caller
// may skip it for large chunks without changing what is cleaned.
void decodeChunk(ByteView id, ByteView payload, AudioWalk& out) {
    const std::string_view xml(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (hasPrefix(id, "LIST")) {
        decodeList(payload, out);
    } else if (hasPrefix(id, "bext")) {
        out.tag("bext Description", field(payload, 0, 256));
        out.tag("bext Originator", field(payload, 256, 32));
        out.tag("bext OriginatorReference", field(payload, 288, 32));
        // Date and time are two adjacent fields, 320 + 10 = 330, joined by a space when both are
        // there; either one alone stands without the space.
        std::string when = field(payload, 320, 10);
        if (std::string time = field(payload, 330, 8); !time.empty()) when += (when.empty() ? "" : " ") + time;
        out.tag("bext OriginationDate", when);
        // The coding history runs from 602 to the end of the chunk; passing the whole payload size
        // as the length lets field() clamp it to the rest.
        out.tag("bext CodingHistory", field(payload, 602, payload.size()));
    } else if (hasPrefix(id, "iXML")) {
        for (std::string_view name : {"PROJECT", "SCENE", "TAKE", "TAPE", "NOTE", "USER", "FILE_UID", "LOCATION_NAME",
                                      "LOCATION_GPS", "LOCATION_ADDRESS"})
            out.tag("iXML " + std::string(name), xmlElement(xml, name));
    } else if (hasPrefix(id, "_PMX") || hasPrefix(id, "XMP ")) {
        out.xmpPackets.push_back(payload);
    } else if (hasPrefix(id, "axml") || hasPrefix(id, "aXML")) {
        out.tag("axml", utf8Text(payload));
    } else if (hasPrefix(id, "id3 ") || hasPrefix(id, "ID3 ")) {
        decodeID3(payload, out);
    } else if (hasPrefix(id, "cart")) {
        out.tag("cart Title", field(payload, 4, 64));
        out.tag("cart Artist", field(payload, 68, 64));
        out.tag("cart ClientID", field(payload, 196, 64));
        out.tag("cart StartDate", field(payload, 452, 10));
        out.tag("cart ProducerAppID", field(payload, 488, 64));
    } else if (hasPrefix(id, "DISP") && payload.size() > 4 && *loadU32LE(payload, 0) == 1) {
        // The text starts behind the 32-bit value that the condition has compared with 1; DISP
        // chunks with another value are removed without being decoded.
        out.tag("DISP", utf8Text(payload.subspan(4)));
    }
}

}  // namespace

// The form type at 8 is tested too, because other RIFF files share the first id. A match also
// means that the size field at 4 is there, which walkRIFFWave() reads without a check.
bool isRIFFWave(ByteView input) noexcept {
    return (fourCCAt(input, 0, "RIFF") || fourCCAt(input, 0, "RF64") || fourCCAt(input, 0, "BW64")) &&
           fourCCAt(input, 8, "WAVE");
}

// Steps from chunk to chunk and records blanked regions in file order, then deals with what
// follows the last chunk. The input itself is not changed. Expects an input that isRIFFWave()
// accepts.
Error walkRIFFWave(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out) {
    out.format = "wav";
    const bool wide = !fourCCAt(input, 0, "RIFF");
    // The RIFF size says where the file ends. Writers that stream leave it
    // 0 or 0xFFFFFFFF; some leave it short of the last chunks: the file's
    // end then counts.
    std::uint64_t riffEnd = std::uint64_t{*loadU32LE(input, 4)} + 8;
    std::uint64_t dataSize64 = 0;
    if (wide) {
        // The ds64 chunk must come first, with at least 16 bytes of payload: the 64-bit RIFF size
        // and the 64-bit data size, read below as two little-endian halves each.
        if (!fourCCAt(input, RIFFFirstChunk, "ds64") || !inBounds(input.size(), RIFFFirstChunk + 8, 16))
            return malformed("RF64 file without a ds64 chunk");
        const std::size_t ds64 = RIFFFirstChunk + 8;
        const std::uint64_t riffSize = *loadU32LE(input, ds64) | (std::uint64_t{*loadU32LE(input, ds64 + 4)} << 32);
        dataSize64 = *loadU32LE(input, ds64 + 8) | (std::uint64_t{*loadU32LE(input, ds64 + 12)} << 32);
        // The 64-bit size counts when the 32-bit field holds the placeholder 0xFFFFFFFF; a real
        // value there is kept.
        if (riffEnd == 0xFFFFFFFFull + 8) riffEnd = riffSize + 8;
    }
    // An end before the first chunk or past the file is not believed. A size of 0 gives riffEnd =
    // 8, which is less than 12, so the file's length is the limit.
    std::uint64_t limit = riffEnd >= RIFFFirstChunk && riffEnd <= input.size() ? riffEnd : input.size();
    const bool thorough = mode.options.Thorough;
    std::size_t offset = RIFFFirstChunk;
    bool format = false;  // a WAV file says how to read its samples
    for (std::size_t n = 0; offset + 8 <= limit; ++n) {
        // Cancellation is looked at on the first chunk and then once in 256, which keeps the check
        // cheap in files with many small chunks.
        if ((n & 255) == 0)
            if (Error err = ctx.err()) return err;
        Chunk c;
        c.offset = offset;
        c.id = input.subspan(offset, 4);
        c.size = *loadU32LE(input, offset + 4);
        // In RF64 and BW64 the placeholder in the data chunk stands for the size read from ds64;
        // without this the chunk would seem to run past the end.
        if (wide && hasPrefix(c.id, "data") && c.size == 0xFFFFFFFFu) c.size = dataSize64;
        const std::uint64_t payloadEnd = std::uint64_t{offset} + 8 + c.size;
        if (payloadEnd > input.size()) {
            // A recording cut short keeps what it has of its samples.
            if (!hasPrefix(c.id, "data")) return malformed("WAV chunk runs past the end of the file");
            // Moving to the end of the file makes the samples the last thing in it, so that none
            // of them count as trailing data below.
            offset = input.size();
            break;
        }
        if (payloadEnd > limit) limit = input.size();  // the RIFF size was short
        // A chunk of odd size is followed by a pad byte, which may be missing at the very end of
        // the file; the minimum keeps the end within the input.
        const std::uint64_t end = std::min<std::uint64_t>(payloadEnd + (c.size & 1), input.size());
        c.total = end - offset;
        ByteView payload = input.subspan(offset + 8, static_cast<std::size_t>(c.size));
        const ChunkType type = typeOf(c.id, payload);
        format |= hasPrefix(c.id, "fmt ");
        bool blank = false;
        switch (type.role) {
            case ChunkRole::Keep: break;
            case ChunkRole::Filler:
                // The pad byte is tested along with the payload. Filler that is all zeros gets no
                // edit and no report line, so cleaning a cleaned file again finds nothing here.
                if (thorough && !allZero(input.subspan(offset + 8, static_cast<std::size_t>(c.total - 8)))) {
                    out.alsoRemove("filler");
                    blank = true;
                }
                break;
            case ChunkRole::Remove:
                out.remove(std::string(type.name));
                out.xmp |= type.name == "XMP chunk";
                if (mode.decode && c.size <= AudioDecodeLimit) decodeChunk(c.id, payload, out);
                blank = true;
                break;
            case ChunkRole::Unknown:
                if (thorough) {
                    out.alsoRemove("unknown");
                    blank = true;
                }
                break;
        }
        if (blank) {
            // A filler keeps its own name.
            Bytes head(c.id.begin(), c.id.end());
            if (type.role != ChunkRole::Filler) head = {'J', 'U', 'N', 'K'};
            // The size field is copied byte for byte, so a reader steps over the blanked chunk to
            // the same next header as before.
            head.insert(head.end(), input.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                        input.begin() + static_cast<std::ptrdiff_t>(offset + 8));
            out.edits.push_back(blankRegion(offset, static_cast<std::size_t>(c.total), std::move(head)));
        }
        offset = static_cast<std::size_t>(end);
    }
    // Tested after the loop, since the fmt chunk may stand anywhere among the others.
    if (!format) return malformed("WAV file without a fmt chunk");
    // After the RIFF: tags some taggers append, and in the thorough mode
    // whatever else follows.
    cutTrailingTags(input, offset, mode.decode, out);
    // The tags at the end have been dealt with already, so this reports and cuts only what is
    // still left behind the last chunk.
    if (thorough && out.end > offset) {
        out.alsoRemove("trailing data");
        out.end = offset;
    }
    return Error();
}

}  // namespace quorlix
