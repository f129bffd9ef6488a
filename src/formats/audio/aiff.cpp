// AIFF and AIFF-C. The format defines no filler chunk; each chunk cleaning
// removes is renamed "JUNK" and zeroed at the same size, a name no AIFF
// reader knows and every one skips, as the format asks of unknown chunks.
// COMM, SSND, MARK, INST and the other chunks decoders read stay.
#include <cstdio>
#include <string>

#include "core/bytes.hpp"
#include "formats/audio/audio.hpp"
#include "formats/audio/id3.hpp"

namespace quorlix {

namespace {

// "FORM", its 32-bit size and the form type take 4 + 4 + 4 bytes, so the first chunk header starts
// at 12.
constexpr std::size_t FORMFirstChunk = 12;

// The last column is the name reported for a removed chunk. It is empty for the other roles, which
// are reported as a group or not at all. Both spellings of the ID3 chunk share one name, so a file
// with both lists it once.
constexpr ChunkType chunkTypes[] = {
    {"COMM", ChunkRole::Keep, ""},   {"SSND", ChunkRole::Keep, ""},   {"FVER", ChunkRole::Keep, ""},
    {"MARK", ChunkRole::Keep, ""},   {"INST", ChunkRole::Keep, ""},   {"MIDI", ChunkRole::Keep, ""},
    {"AESD", ChunkRole::Keep, ""},   {"CHAN", ChunkRole::Keep, ""},   {"JUNK", ChunkRole::Filler, ""},
    {"FLLR", ChunkRole::Filler, ""}, {"PAD ", ChunkRole::Filler, ""}, {"NAME", ChunkRole::Remove, "NAME chunk"},
    {"AUTH", ChunkRole::Remove, "AUTH chunk"}, {"(c) ", ChunkRole::Remove, "(c) chunk"},
    {"ANNO", ChunkRole::Remove, "ANNO chunk"}, {"COMT", ChunkRole::Remove, "COMT chunk"},
    {"ID3 ", ChunkRole::Remove, "ID3 chunk"},  {"id3 ", ChunkRole::Remove, "ID3 chunk"},
    {"APPL", ChunkRole::Remove, "APPL chunk"},
};

// An id missing from the table gets the Unknown role, which walkAIFF leaves alone unless Thorough
// is set.
ChunkType typeOf(ByteView id) noexcept {
    for (const ChunkType& t : chunkTypes)
        if (hasPrefix(id, t.id)) return t;
    return {"", ChunkRole::Unknown, ""};
}

// Seconds since 1904-01-01 as a UTC date and time.
std::string macTime(std::uint32_t seconds) {
    std::int64_t days = seconds / 86400 - 24107;  // days from 1970-01-01
    const unsigned secs = seconds % 86400;
    // Civil date from a day count (Howard Hinnant's algorithm).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years are counted from March here, so a leap day falls at the end: mp runs from 0 for March
    // to 11 for February. For 1970-01-01, doy is 306, mp is 10, the day is 1 and the month 10 - 9
    // = 1; January and February then add one to the year.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u:%02u UTC", static_cast<long long>(year), month, day,
                  secs / 3600, secs / 60 % 60, secs % 60);
    return text;
}

// Adds a chunk's content to the tags for an inspection. It makes no edits, so a chunk it can't
// read is still removed by walkAIFF.
void decodeChunk(ByteView id, ByteView payload, AudioWalk& out) {
    if (hasPrefix(id, "COMT")) {
        const auto count = loadU16BE(payload, 0);
        if (!count) return;
        std::size_t at = 2;
        for (unsigned i = 0; i < *count; ++i) {
            const auto when = loadU32BE(payload, at);
            const auto length = loadU16BE(payload, at + 6);
            // A comment that is cut short ends the list; the tags added before it stay.
            if (!when || !length || !inBounds(payload.size(), at + 8, *length)) return;
            // A zero time counts as not set and gives no date tag.
            if (*when != 0) out.tag("COMT time", macTime(*when));
            out.tag("COMT", utf8Text(payload.subspan(at + 8, *length)));
            // Each comment has 8 bytes of header (time, marker id, length) and text padded to an
            // even length: 5 bytes of text move on by 8 + 5 + 1 = 14.
            at += 8 + std::size_t{*length} + (*length & 1);
        }
    } else if (hasPrefix(id, "ID3 ") || hasPrefix(id, "id3 ")) {
        decodeID3(payload, out);
    } else if (hasPrefix(id, "APPL")) {
        // The first four bytes name the application. The data after them is in that application's
        // own form, so just the payload's size, these four bytes included, is shown.
        if (payload.size() >= 4) out.tag("APPL", latin1Text(payload.first(4)) + " (" + std::to_string(payload.size()) + " bytes)");
    } else {
        out.tag(latin1Text(id), utf8Text(payload));
    }
}

}  // namespace

bool isAIFF(ByteView input) noexcept {
    return fourCCAt(input, 0, "FORM") && (fourCCAt(input, 8, "AIFF") || fourCCAt(input, 8, "AIFC"));
}

// Walks the chunks in file order and records what to remove, leaving the input as it is. Edits are
// pushed with rising offsets and without overlap, which planAudio demands.
Error walkAIFF(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out) {
    out.format = "aiff";
    // Read without a check, so the input must have matched isAIFF. The sum is made in 64 bits
    // because a size near the 32-bit limit plus 8 would wrap.
    const std::uint64_t formEnd = std::uint64_t{*loadU32BE(input, 4)} + 8;
    // A FORM size that ends before the first chunk or past the file is ignored, and the walk
    // covers the whole file.
    std::uint64_t limit = formEnd >= FORMFirstChunk && formEnd <= input.size() ? formEnd : input.size();
    const bool thorough = mode.options.Thorough;
    std::size_t offset = FORMFirstChunk;
    for (std::size_t n = 0; offset + 8 <= limit; ++n) {
        // Cancellation and the deadline are looked at on chunks 0, 256, 512 and so on.
        if ((n & 255) == 0)
            if (Error err = ctx.err()) return err;
        ByteView id = input.subspan(offset, 4);
        const std::uint64_t size = *loadU32BE(input, offset + 4);
        const std::uint64_t payloadEnd = std::uint64_t{offset} + 8 + size;
        if (payloadEnd > input.size()) {
            // Sample data that claims more than the file holds is taken to run to the file's end
            // and kept; the same in another chunk is an error.
            if (!hasPrefix(id, "SSND")) return malformed("AIFF chunk runs past the end of the file");
            offset = input.size();
            break;
        }
        // A chunk that crosses the FORM's end but fits the file shows the FORM size to be too
        // small, so the walk goes on to the file's end.
        if (payloadEnd > limit) limit = input.size();
        // Chunks are padded to an even length, the pad byte not counted in the size: size 5 takes
        // 8 + 5 + 1 = 14 bytes. The minimum covers a last chunk without its pad byte.
        const std::uint64_t end = std::min<std::uint64_t>(payloadEnd + (size & 1), input.size());
        ByteView payload = input.subspan(offset + 8, static_cast<std::size_t>(size));
        const ChunkType type = typeOf(id);
        bool blank = false;
        switch (type.role) {
            case ChunkRole::Keep: break;
            case ChunkRole::Filler:
                // The pad byte is tested too. Filler that is already zero gets no edit, so
                // cleaning a cleaned file again reports no filler.
                if (thorough && !allZero(input.subspan(offset + 8, static_cast<std::size_t>(end - offset - 8)))) {
                    out.alsoRemove("filler");
                    blank = true;
                }
                break;
            case ChunkRole::Remove:
                out.remove(std::string(type.name));
                // AudioDecodeLimit bounds only the decoding; a larger chunk is still removed.
                if (mode.decode && size <= AudioDecodeLimit) decodeChunk(id, payload, out);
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
            Bytes head = {'J', 'U', 'N', 'K'};
            // Filler keeps its own id, so "FLLR" stays "FLLR". The original size bytes follow the
            // id in either case, so readers skip the same length and no later chunk moves.
            if (type.role == ChunkRole::Filler) head.assign(id.begin(), id.end());
            head.insert(head.end(), input.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                        input.begin() + static_cast<std::ptrdiff_t>(offset + 8));
            out.edits.push_back(blankRegion(offset, static_cast<std::size_t>(end - offset), std::move(head)));
        }
        offset = static_cast<std::size_t>(end);
    }
    cutTrailingTags(input, offset, mode.decode, out);
    // Lowering out.end is what drops the tail, as planAudio copies nothing past it. This comes
    // after cutTrailingTags, which needs to see the tags there first.
    if (thorough && out.end > offset) {
        out.alsoRemove("trailing data");
        out.end = offset;
    }
    return Error();
}

}  // namespace quorlix
