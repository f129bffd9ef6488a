// What the recording walkers share: the plan and the inspection records
// made from a walk, text decoding, and the Vorbis comment list of FLAC and
// Ogg.
#include "formats/audio/audio.hpp"

#include <algorithm>

#include "core/bytes.hpp"

namespace quorlix {

// Counts each item but lists its kind once: three ANNO chunks add 3 to removed and one "ANNO
// chunk" to found.
void AudioWalk::remove(std::string kind) {
    ++removed;
    if (std::find(found.begin(), found.end(), kind) == found.end()) found.push_back(std::move(kind));
}

// Kept apart from remove(): these kinds don't raise the count of metadata items, and planAudio
// reports them only for a Thorough run.
void AudioWalk::alsoRemove(std::string_view kind) {
    if (std::find(alsoRemoved.begin(), alsoRemoved.end(), kind) == alsoRemoved.end())
        alsoRemoved.emplace_back(kind);
}

void AudioWalk::tag(std::string name, std::string value) {
    constexpr std::size_t MaxTags = 4096;
    constexpr std::size_t MaxValue = 4096;
    while (!value.empty() && (value.back() == '\0' || value.back() == ' ')) value.pop_back();
    // Tested after trimming, so a value of only spaces or zero bytes leaves no tag. Tags past the
    // limit are dropped without an error.
    if (value.empty() || tags.size() >= MaxTags) return;
    if (value.size() > MaxValue) {
        // Cut on a character boundary.
        std::size_t cut = MaxValue;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
        // If byte 4096 continues a character, the cut has moved back to that character's first
        // byte. A three-byte character at 4095 to 4097 is dropped whole, leaving 4095 bytes.
        value.resize(cut);
        // The ellipsis takes three bytes on top of the cut, so a stored value can reach 4099
        // bytes.
        value += "\xE2\x80\xA6";
    }
    tags.emplace_back(std::move(name), std::move(value));
}

// `head` replaces the first bytes of the region and planAudio fills the rest with zeros, so it
// must not be longer than `length`.
Edit blankRegion(std::size_t offset, std::size_t length, Bytes head) {
    return {offset, length, std::move(head)};
}

// True for an empty view as well, so an empty filler chunk needs no edit.
bool allZero(ByteView bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

namespace {

// Expects a code point up to 0x10FFFF that is not a surrogate; utf16Text replaces lone surrogates
// before calling. U+00E9 takes the second branch and becomes C3 A9.
void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string latin1Text(ByteView bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == 0) break;
        // Latin-1 byte values equal their Unicode code points, so no table is needed.
        appendUTF8(out, b);
    }
    return out;
}

// Copies bytes up to the first zero without checking that they are valid UTF-8.
std::string utf8Text(ByteView bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == 0) break;
        out += static_cast<char>(b);
    }
    return out;
}

std::string utf16Text(ByteView bytes, bool bigEndian) {
    std::size_t at = 0;
    // A byte order mark overrides the caller's `bigEndian` and is left out of the text.
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) bigEndian = false, at = 2;
    else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) bigEndian = true, at = 2;
    std::string out;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        return bigEndian ? (std::uint32_t{bytes[i]} << 8) | bytes[i + 1] : (std::uint32_t{bytes[i + 1]} << 8) | bytes[i];
    };
    // An odd last byte is ignored, as it makes no whole unit.
    for (; at + 2 <= bytes.size(); at += 2) {
        std::uint32_t cp = unit(at);
        if (cp == 0) break;
        if (cp >= 0xD800 && cp < 0xDC00 && at + 4 <= bytes.size()) {
            const std::uint32_t low = unit(at + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half of a pair carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = U+1F600. The extra step of 2 passes the low half, which the loop would
                // otherwise read again.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            } else {
                // The unit after a lone high half isn't consumed: D83D 0041 gives the replacement
                // character and then "A".
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // Reached by a low half without a high one before it, and by a high half with no whole
            // unit after it.
            cp = 0xFFFD;
        }
        appendUTF8(out, cp);
    }
    return out;
}

// The list holds a vendor string, a count and then the comments, each text behind a 32-bit
// little-endian length. Whatever was read before a length that doesn't fit stays in `out`.
void decodeVorbisComments(ByteView list, AudioWalk& out) {
    const auto vendorLength = loadU32LE(list, 0);
    if (!vendorLength || !inBounds(list.size(), 4, *vendorLength)) return;
    out.tag("vendor", utf8Text(list.subspan(4, *vendorLength)));
    std::size_t at = 4 + std::size_t{*vendorLength};
    const auto count = loadU32LE(list, at);
    if (!count) return;
    at += 4;
    // The stated count only caps the loop. Each round uses at least the 4 bytes of a length and
    // stops at the first that doesn't fit, so a huge count can't outrun the list.
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto length = loadU32LE(list, at);
        if (!length || !inBounds(list.size(), at + 4, *length)) return;
        const std::string_view comment(reinterpret_cast<const char*>(list.data() + at + 4), *length);
        at += 4 + std::size_t{*length};
        const std::size_t eq = comment.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(comment.substr(0, eq));
        // Field names ignore case, so "artist" and "ARTIST" become the same tag, and the two
        // picture names below match in either case.
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (name == "METADATA_BLOCK_PICTURE" || name == "COVERART") {
            // Only the size is shown, without the name and the "=": "COVERART=abcd" has 13 - 8 - 1
            // = 4 bytes.
            out.tag(name, "picture (" + std::to_string(comment.size() - eq - 1) + " bytes of base64)");
            continue;
        }
        out.tag(std::move(name), std::string(comment.substr(eq + 1)));
    }
}

// The payload opens with a 4-byte picture type, which isn't read, so the MIME type's length is at
// 4 and its text at 8. A length that doesn't fit ends the reading with no tag and no picture.
void decodeFLACPicture(ByteView payload, AudioWalk& out) {
    const auto mimeLength = loadU32BE(payload, 4);
    if (!mimeLength || !inBounds(payload.size(), 8, *mimeLength)) return;
    std::string mime = latin1Text(payload.subspan(8, *mimeLength));
    std::size_t at = 8 + std::size_t{*mimeLength};
    const auto descriptionLength = loadU32BE(payload, at);
    if (!descriptionLength || !inBounds(payload.size(), at + 4, *descriptionLength)) return;
    std::string description = utf8Text(payload.subspan(at + 4, *descriptionLength));
    // The 16 bytes skipped are four 32-bit fields: width, height, colour depth and number of
    // colours.
    at += 4 + std::size_t{*descriptionLength} + 16;
    const auto dataLength = loadU32BE(payload, at);
    if (!dataLength || !inBounds(payload.size(), at + 4, *dataLength)) return;
    out.tag("picture", mime + ", " + std::to_string(*dataLength) + " bytes" +
                           (description.empty() ? "" : ", \"" + description + "\""));
    const ByteView picture = payload.subspan(at + 4, *dataLength);
    // The bytes are copied because `payload` is only a view of the input. `mime` is moved here,
    // after the tag above has used it.
    out.pictures.push_back({std::move(mime), Bytes(picture.begin(), picture.end())});
}

// ---- plans and records from a walk ---------------------------------------------

namespace {

// Turns the walker's edits into an output plan. Each region is replaced by as many bytes as it
// had, so the output is exactly walk.end bytes long and offsets stored in the file still hold.
CleanPlan planAudio(const Context& parent, ByteView input, const CleanOptions& options, AudioWalker walker) {
    auto [ctx, release] = deadlineContext(parent);
    // Held until the function returns, so the deadline is released on the error paths too.
    ContextRelease guard(std::move(release));

    AudioWalk walk;
    // Must be set before the walk: walkers lower it to cut the tail, and everything before it that
    // no edit covers is kept.
    walk.end = input.size();
    if (Error err = walker(ctx, input, {options, false}, walk)) return {{}, {}, err};
    CleanPlan result;
    std::size_t pos = 0;
    for (const Edit& e : walk.edits) {
        // The subtractions below are unsigned and would wrap if an edit began before `pos` or had
        // a literal longer than its region, so edits must be in order, apart and within walk.end.
        if (e.offset < pos || e.offset + e.length > walk.end || e.literal.size() > e.length)
            return {{}, {}, malformed("overlapping metadata")};
        // With `pos` at 0, an edit at 100 of length 30 with an 8-byte literal keeps 100 bytes,
        // inserts 8, adds 22 zeros and goes on at 130.
        result.plan.keep(pos, e.offset - pos);
        result.plan.insert(e.literal);
        result.plan.zeros(e.length - e.literal.size());
        pos = e.offset + e.length;
    }
    result.plan.keep(pos, walk.end - pos);
    result.report.Format = walk.format;
    result.report.InputBytes = static_cast<std::int64_t>(input.size());
    result.report.OutputBytes = static_cast<std::int64_t>(result.plan.outputSize());
    result.report.Removed.MetadataItems = walk.removed;
    result.report.Removed.XMP = walk.xmp;
    // Kept is filled in only when some option was chosen, so a default run reports none.
    if (options.any()) {
        OptionReport kept;
        kept.Options = options;
        if (options.Thorough) kept.AlsoRemoved = std::move(walk.alsoRemoved);
        result.report.Kept = std::move(kept);
    }
    return result;
}

DetailedInfoResult inspectAudio(const Context& parent, ByteView input, bool detailed, AudioWalker walker) {
    auto [ctx, release] = deadlineContext(parent);
    ContextRelease guard(std::move(release));

    AudioWalk walk;
    walk.end = input.size();
    // Runs the same walker as cleaning, with default options, so the items counted are those a
    // default cleaning removes. Tags are decoded only for a detailed inspection.
    if (Error err = walker(ctx, input, {{}, detailed}, walk)) return {{}, err};
    DetailedInfo info;
    info.Format = walk.format;
    info.InputBytes = static_cast<std::int64_t>(input.size());
    info.HasXMP = walk.xmp;
    info.MetadataItems = walk.removed;
    // Recordings share these two fields with movies: the kinds found go in one, the decoded tags
    // in the other.
    info.MovieMetadata = std::move(walk.found);
    if (detailed) info.MovieTags = std::move(walk.tags);
    return {std::move(info), Error()};
}

// Moves just the Info base out of the detailed record and drops the rest; the error passes through
// unchanged.
InfoResult quick(DetailedInfoResult r) { return {static_cast<Info&&>(std::move(r.info)), std::move(r.error)}; }

}  // namespace

// Defines the plan, info and detailed functions of one format, which differ only in the walker
// they pass on.
#define QUORLIX_AUDIO_ENTRIES(Name, walker)                                                         \
    CleanPlan plan##Name(const Context& ctx, ByteView input, const CleanOptions& options) {         \
        return planAudio(ctx, input, options, walker);                                              \
    }                                                                                               \
    InfoResult info##Name(const Context& ctx, ByteView input) {                                     \
        return quick(inspectAudio(ctx, input, false, walker));                                      \
    }                                                                                               \
    DetailedInfoResult detailed##Name(const Context& ctx, ByteView input) {                         \
        return inspectAudio(ctx, input, true, walker);                                              \
    }

// A new format needs an entry here and a test in audioWalker below.
QUORLIX_AUDIO_ENTRIES(MP3, walkMP3)
QUORLIX_AUDIO_ENTRIES(FLAC, walkFLAC)
QUORLIX_AUDIO_ENTRIES(Ogg, walkOgg)
QUORLIX_AUDIO_ENTRIES(RIFFWave, walkRIFFWave)
QUORLIX_AUDIO_ENTRIES(AIFF, walkAIFF)

#undef QUORLIX_AUDIO_ENTRIES

AudioWalker audioWalker(ByteView input) noexcept {
    if (isFLAC(input)) return walkFLAC;
    if (isOgg(input)) return walkOgg;
    if (isRIFFWave(input)) return walkRIFFWave;
    if (isAIFF(input)) return walkAIFF;
    // The first match wins. MP3 comes last because its frames open with only a short sync pattern,
    // which is weaker evidence than the other formats' signatures.
    if (isMP3(input)) return walkMP3;
    // Null means no recording format matched, so callers must test the result before calling it.
    return nullptr;
}

bool isRecording(ByteView head) noexcept { return audioWalker(head) != nullptr; }

}  // namespace quorlix
