// FLAC: each metadata block cleaning removes becomes a PADDING block of the
// same size, zeroed, its last-block flag kept; STREAMINFO, SEEKTABLE and
// CUESHEET stay. An ID3v2 tag some writers put before "fLaC" is blanked, and
// tags at the end are cut off, as in MP3.
#include "core/bytes.hpp"
#include "formats/audio/audio.hpp"
#include "formats/audio/id3.hpp"

namespace quorlix {

namespace {

// Recognises FLAC streams and turns their metadata into edits. walkFLAC first lets walkLeadingID3
// blank the tags in front, then steps from block header to block header, adding an edit for each
// block to blank. The offset after the last block becomes the floor for cutTrailingTags, which
// lowers out.end. That field must hold the input's size before the walk, as nothing here sets it.
enum FLACBlock : std::uint8_t {
    StreamInfo = 0,
    Padding = 1,
    Application = 2,
    SeekTable = 3,
    VorbisComment = 4,
    CueSheet = 5,
    Picture = 6,
    Invalid = 127,
};

std::string_view blockName(unsigned type) noexcept {
    switch (type) {
        case Application: return "APPLICATION block";
        case VorbisComment: return "VORBIS_COMMENT block";
        case Picture: return "PICTURE block";
        default: return "unknown block";
    }
}

// The first four bytes of a PADDING block standing where the block with
// header `header` is.
Bytes paddingHeader(ByteView header) {
    // The length bytes are copied, so the next block is still found at the same offset. A last
    // VORBIS_COMMENT, 0x84, becomes 0x81; one that is not last, 0x04, becomes 0x01.
    return {static_cast<std::uint8_t>((header[0] & 0x80) | Padding), header[1], header[2], header[3]};
}

}  // namespace

bool isFLAC(ByteView input) noexcept {
    std::size_t offset = 0;
    for (int n = 0; n < 64 && id3At(input, offset); ++n) {
        ID3Tag tag;
        if (readID3(input, offset, tag)) return false;
        offset += tag.size;
    }
    return fourCCAt(input, offset, "fLaC");
}

Error walkFLAC(const Context& ctx, ByteView input, const AudioMode& mode, AudioWalk& out) {
    out.format = "flac";
    std::size_t offset = 0;
    if (Error err = walkLeadingID3(input, 0, mode.decode, out, offset)) return err;
    if (!fourCCAt(input, offset, "fLaC")) return malformed("no FLAC stream marker");
    offset += 4;
    const bool thorough = mode.options.Thorough;
    for (bool first = true;; first = false) {
        if (Error err = ctx.err()) return err;
        if (!inBounds(input.size(), offset, 4)) return malformed("FLAC metadata ends without a last block");
        ByteView header = input.subspan(offset, 4);
        const unsigned type = header[0] & 0x7F;
        const bool last = header[0] & 0x80;
        // The length is a 24-bit big-endian number that leaves out the four header bytes: 00 00 22
        // means 34.
        const std::size_t length = (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) | header[3];
        if (!inBounds(input.size(), offset + 4, length)) return malformed("FLAC metadata block runs past the end");
        if (type == Invalid) return malformed("invalid FLAC metadata block type");
        // The first block must be STREAMINFO and no later one may be, so both a missing and a
        // repeated one fail.
        if (first != (type == StreamInfo) || (type == StreamInfo && length < 34))
            return malformed("FLAC stream does not start with one STREAMINFO block");
        ByteView payload = input.subspan(offset + 4, length);
        const bool decode = mode.decode && length <= AudioDecodeLimit;
        bool blank = false;
        switch (type) {
            case StreamInfo:
            case SeekTable:
            case CueSheet: break;
            case Padding:
                // Padding that is already zero gets no edit, so cleaning an output again finds
                // nothing here.
                if (thorough && !allZero(payload)) {
                    out.alsoRemove("filler");
                    blank = true;
                }
                break;
            case Application:
            case VorbisComment:
            case Picture:
                out.remove(std::string(blockName(type)));
                blank = true;
                if (decode && type == VorbisComment) decodeVorbisComments(payload, out);
                if (decode && type == Picture) decodeFLACPicture(payload, out);
                if (decode && type == Application && length >= 4)
                    out.tag("application", latin1Text(payload.first(4)) + " (" + std::to_string(length) + " bytes)");
                break;
            default:
                if (thorough) {
                    out.alsoRemove("unknown");
                    blank = true;
                }
                break;
        }
        // The edit spans header and payload, hence 4 + length.
        if (blank) out.edits.push_back(blankRegion(offset, 4 + length, paddingHeader(header)));
        offset += 4 + length;
        if (last) break;
    }
    // Passing the end of the metadata as floor keeps a tag-like ending from cutting into the
    // blocks.
    cutTrailingTags(input, offset, mode.decode, out);
    return Error();
}

}  // namespace quorlix
